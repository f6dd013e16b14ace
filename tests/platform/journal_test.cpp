#include "platform/journal.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// The log's CR LF line ends become LF and no line keeps a CR; the end has none.
TEST(JournalText, DropsTheLogsCarriageReturns) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[!] одна строка", "[!] одна строка"},
      {"EOSError: a\r\n  b\r\n", "EOSError: a\n  b"},
      {"a\rb", "ab"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JournalText(c.text), c.message);
}

}  // namespace
}  // namespace ostrel
