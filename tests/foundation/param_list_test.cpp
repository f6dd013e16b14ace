/*
 * Checks how TParamStrList turns groups and parameters into text lines. It covers the leading
 * offset, level bars, mark characters and the two constructor strings used for booleans. It also
 * checks that Text ends every line with CRLF while Joined puts the separator only between lines.
 */
#include "foundation/param_list.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(ParamStrList, NewListIsEmpty) {
  TParamStrList list("да", "нет");
  EXPECT_TRUE(list.Strings().empty());
  EXPECT_EQ(list.Text(), "");
}

// With offset 2 every line starts with two spaces, each level adds "| ", and the mark defaults to
// '-' unless one is given. So level 2 "Лог" becomes "  | | - Лог=on", and true prints as the first
// constructor string "да".
TEST(ParamStrList, LinesWithOffsetLevelsAndMarks) {
  TParamStrList list("да", "нет");
  list.SetOffset(2);
  list.AddGroup("Ядро");
  list.AddParam("Порт", 40000, 1);
  list.AddParam("Хост", std::string("127.0.0.1"), '*', 0);
  list.AddParam("Лог", "on", 2);
  list.AddParam("Вкл", true, 1);
  list.AddParam("Выкл", false, '+', 0);
  list.AddParam("Размер", int64_t{-5});
  list.AddGroup("SS", 1);
  const std::vector<std::string> expected = {
      "  [Ядро]",        "  | - Порт=40000", "  * Хост=127.0.0.1", "  | | - Лог=on",
      "  | - Вкл=да",    "  + Выкл=нет",     "  - Размер=-5",      "  | [SS]"};
  EXPECT_EQ(list.Strings(), expected);
  // Value matches the whole text before '=', offset, bars and mark included, so the bare name
  // "Порт" finds nothing and yields "".
  EXPECT_EQ(list.Value("  | - Порт"), "40000");
  EXPECT_EQ(list.Value("Порт"), "");
}

TEST(ParamStrList, OffsetZeroAffectsOnlyLaterLines) {
  TParamStrList list;
  list.SetOffset(13);
  list.AddParam("a", 1);
  list.SetOffset(0);
  list.AddParam("b", true);
  // The first line keeps its 13 spaces after SetOffset(0), and a default-constructed list prints
  // true as "1".
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{std::string(13, ' ') + "- a=1", "- b=1"}));
  EXPECT_EQ(list.Text(), std::string(13, ' ') + "- a=1\r\n- b=1\r\n");
}

TEST(ParamStrList, JoinedHasNoBreakAfterTheLastLine) {
  TParamStrList list;
  EXPECT_EQ(list.Joined(), "");
  list.AddParam("a", 1);
  EXPECT_EQ(list.Joined(), "- a=1");
  list.AddParam("b", 2);
  EXPECT_EQ(list.Joined(), "- a=1\r\n- b=2");
  EXPECT_EQ(list.Joined("\n"), "- a=1\n- b=2");
}

}  // namespace
}  // namespace ostrel
