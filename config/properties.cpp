/*
 * Stores the configuration in an ini file through TPropertiesFile. That class logs every read,
 * writes only values that are missing or changed, stamps each changed section with the time and
 * the writer, and saves on Close or destruction. TProperties maps the registered groups onto one
 * section per application, named in upper case with "\version" appended, and names keys
 * "{group}.key". Save asks each group's getter for a TPropertiesParams bag and writes it out. Load
 * splits the section's keys into per-group bags and passes each to its setter, writing a bag back
 * when the setter reports it incomplete. The bag readers put defaults into the bag for missing or
 * unconvertible values.
 */
#include "config/properties.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

// Must be defined before pcre2.h to select the 8-bit code-unit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "app/ventar_app.h"
#include "foundation/convert.h"
#include "foundation/format.h"
#include "logging/log.h"

namespace ostrel {

namespace {

// For example, GroupKey("kernel", "RequestTimeout") gives "{kernel}.RequestTimeout".
constexpr const char* kGroupKeyFormat = "{%s}.%s";

std::string UpperCase(std::string AText) {
  // Converts byte by byte through unsigned char, which keeps toupper defined for bytes above 127.
  for (auto& c : AText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return AText;
}

std::string GroupKey(const std::string& AGroup, const std::string& AKey) {
  return Format(kGroupKeyFormat, {AGroup, AKey});
}

// One compiled PCRE2 pattern; Search finds the first match anywhere in the subject.
class TRegex {
 public:
  explicit TRegex(const std::string& APattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UTF makes both the pattern and the subjects be read as UTF-8.
    fCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(APattern.c_str()), APattern.size(),
                          PCRE2_UTF, &err, &offset, nullptr);
    if (!fCode) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      throw Exception("Некорректный шаблон '" + APattern + "': " + reinterpret_cast<char*>(msg));
    }
    // Sized from the pattern's capture count and reused by every Search on this object.
    fMatch = pcre2_match_data_create_from_pattern(fCode, nullptr);
  }
  ~TRegex() {
    pcre2_match_data_free(fMatch);
    pcre2_code_free(fCode);
  }
  TRegex(const TRegex&) = delete;
  TRegex& operator=(const TRegex&) = delete;

  // The captures 1..n of the first match, or nothing.
  std::optional<std::vector<std::string>> Search(const std::string& ASubject) const {
    const int rc = pcre2_match(fCode, reinterpret_cast<PCRE2_SPTR>(ASubject.c_str()),
                               ASubject.size(), 0, 0, fMatch, nullptr);
    // A negative code means no match or a match error; both give nothing.
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(fMatch);
    std::vector<std::string> captures;
    // Starts at 1 to skip the whole match. A group that did not take part yields an empty string.
    for (int i = 1; i < rc; ++i) {
      captures.push_back(ov[2 * i] == PCRE2_UNSET
                             ? std::string()
                             : ASubject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    return captures;
  }

 private:
  pcre2_code* fCode = nullptr;
  pcre2_match_data* fMatch = nullptr;
};

std::string QuoteRegex(const std::string& AText) {
  std::string out;
  for (char c : AText) {
    // strchr would find the terminator for '\0', so a NUL byte is copied without a backslash.
    if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The pattern of the key format "{%s}.%s": braces literal, the dot any character, as
// the format string read as a pattern would give.
std::string GroupKeyPattern(const std::string& AGroupPattern, const std::string& AKeyPattern) {
  // For example, ("kernel", "(.+)") gives "\{kernel\}.(.+)".
  return "\\{" + AGroupPattern + "\\}." + AKeyPattern;
}

bool ParseNumber(std::string_view AText, int& AValue) {
  const auto* end = AText.data() + AText.size();
  const auto r = std::from_chars(AText.data(), end, AValue);
  // The whole text must be consumed, so "12a" fails.
  return r.ec == std::errc() && r.ptr == end;
}

// True when ARead(AText, a) gives back a for two different fallbacks: the text
// converted, it did not fall back.
template <class T, class F>
bool Converts(const std::string& AText, F ARead) {
  // "abc" falls back to both 0 and 1, so it does not convert. "0" returns 0 for fallback 0 but 0
  // rather than 1 for fallback 1, so it converts. For bool, the two fallbacks are false and true.
  return !(ARead(AText, T(0)) == T(0) && ARead(AText, T(1)) == T(1));
}

}  // namespace

TDateTime StrToDateTimeDefault(std::string_view AText, TDateTime ADef) {
  // Trailing spaces are trimmed. An all-space text becomes empty, because npos + 1 wraps to 0, and
  // then falls back to ADef.
  const auto text = AText.substr(0, AText.find_last_not_of(' ') + 1);
  if (text == "0") return 0;
  int v[6] = {0, 0, 0, 0, 0, 0};
  // dd.mm.yyyy[ hh:nn[:ss]]
  static constexpr char kSeps[] = {'.', '.', ' ', ':', ':'};
  size_t pos = 0;
  int count = 0;
  for (; count < 6; ++count) {
    size_t end = pos;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == pos || end - pos > 4 || !ParseNumber(text.substr(pos, end - pos), v[count])) {
      return ADef;
    }
    pos = end;
    if (pos == text.size()) break;
    if (count == 5 || text[pos] != kSeps[count]) return ADef;
    ++pos;
  }
  // The loop leaves count at the index of the last field, so this turns it into the number of
  // fields.
  ++count;
  // Accepts date only (3 fields), date with hh:nn (5) or date with hh:nn:ss (6). For example,
  // "01.02.2024 10" has 4 fields and falls back.
  if (count != 3 && count != 5 && count != 6) return ADef;
  if (v[2] < 1 || v[3] > 23 || v[4] > 59 || v[5] > 59) return ADef;
  const TDateTime t = EncodeDateTime(v[2], v[1], v[0], v[3], v[4], v[5]);
  const auto back = DecodeDateTime(t);
  // The round trip rejects any date whose decoded year, month or day differs from the text.
  if (back.year != v[2] || back.month != v[1] || back.day != v[0]) return ADef;
  return t;
}

// --- TPropertiesFile ---

TPropertiesFile::TPropertiesFile(const std::string& APath, bool AForceLogging)
    : fInifile(APath), fForceLogging(AForceLogging) {}

// Saves pending updates and logs any error, because a destructor must not throw.
TPropertiesFile::~TPropertiesFile() {
  if (!fHasUpdates) return;
  try {
    Close();
  } catch (const std::exception& e) {
    TLog::Err(e, "TPropertiesFile.Flush");
  }
}

void TPropertiesFile::Close() {
  if (!fHasUpdates) return;
  // The flag is cleared before Save, so a failed Save is not tried again by the destructor.
  fHasUpdates = false;
  fInifile.Save();
}

void TPropertiesFile::LogRead(const std::string& Section, const std::string& Ident,
                              const std::string& Value) {
  // Reads are logged at release level in init-only or forced-logging mode, and at trace level
  // otherwise.
  TLog::Cfg(ldaRead, (fInitOnly || fForceLogging) ? llRelease : llTrace, FileName(), Ident,
            Value, Section);
}

std::string TPropertiesFile::ReadString(const std::string& Section, const std::string& Ident,
                                        const std::string& Default) {
  const std::string value = fInifile.GetString(Section, Ident, Default);
  LogRead(Section, Ident, value);
  return value;
}

int32_t TPropertiesFile::ReadInteger(const std::string& Section, const std::string& Ident,
                                     int32_t Default) {
  const auto text = fInifile.GetString(Section, Ident);
  // Both a missing key and text that is not a number give Default.
  const int32_t value = text ? StrToIntDefault(*text, Default) : Default;
  LogRead(Section, Ident, std::to_string(value));
  return value;
}

TDateTime TPropertiesFile::ReadDateTime(const std::string& Section, const std::string& Ident,
                                        TDateTime Default) {
  const auto text = fInifile.GetString(Section, Ident);
  const TDateTime value = text ? StrToDateTimeDefault(*text, Default) : Default;
  LogRead(Section, Ident, DateTimeToStrDefault(value, "0"));
  return value;
}

bool TPropertiesFile::NeedsWrite(const std::string& Section, const std::string& Ident,
                                 const std::string& Value) const {
  const auto stored = fInifile.GetString(Section, Ident);
  // A missing key is always written, even in init-only mode.
  if (!stored) return true;
  // In init-only mode an existing value is never changed.
  if (fInitOnly) return false;
  return *stored != Value;
}

void TPropertiesFile::Stamp(const std::string& Section) {
  // Every changed section gets a fresh time and writer entry, and the file is marked for saving.
  fHasUpdates = true;
  fInifile.WriteString(Section, kTimestampKey, DateTimeToStrDefault(Now(), "0"));
  fInifile.WriteString(Section, kWriterKey, VentarApp::Runinfo());
}

void TPropertiesFile::WriteString(const std::string& Section, const std::string& Ident,
                                  const std::string& Value, bool Force) {
  // Force writes even an equal value, and does so in init-only mode too.
  if (!Force && !NeedsWrite(Section, Ident, Value)) return;
  TLog::Cfg(ldaWrite, llRelease, FileName(), Ident, Value, Section);
  Stamp(Section);
  fInifile.WriteString(Section, Ident, Value);
}

void TPropertiesFile::WriteInteger(const std::string& Section, const std::string& Ident,
                                   int32_t Value) {
  WriteString(Section, Ident, std::to_string(Value));
}

void TPropertiesFile::WriteDateTime(const std::string& Section, const std::string& Ident,
                                    TDateTime Value) {
  WriteString(Section, Ident, DateTimeToStrDefault(Value, "0"));
}

std::string TPropertiesFile::ReadWriteString(const std::string& Section,
                                             const std::string& Key, const std::string& Def) {
  // A missing key is written with Def. Through NeedsWrite this also happens in init-only mode.
  if (ValueExists(Section, Key)) return ReadString(Section, Key, Def);
  WriteString(Section, Key, Def);
  return Def;
}

int32_t TPropertiesFile::ReadWriteInteger(const std::string& Section, const std::string& Key,
                                          int32_t Def) {
  if (ValueExists(Section, Key)) return ReadInteger(Section, Key, Def);
  WriteInteger(Section, Key, Def);
  return Def;
}

void TPropertiesFile::Mark(const std::string& Section, const std::string& Ident,
                           const std::string& Value) {
  // An equal value is not a change: an unchanged save must leave the file alone.
  if (fInifile.GetString(Section, Ident) == Value) return;
  fInifile.WriteString(Section, Ident, Value);
  fHasUpdates = true;
}

void TPropertiesFile::DeleteValue(const std::string& Section, const std::string& Ident) {
  // Deleting what is not there changes nothing and is not stamped.
  if (!ValueExists(Section, Ident) || fInitOnly) return;
  TLog::Cfg(ldaDelete, llRelease, FileName(), Ident, "", Section);
  Stamp(Section);
  fInifile.DeleteKey(Section, Ident);
}

void TPropertiesFile::ReadSection(const std::string& Section,
                                  std::vector<std::string>& Strings) const {
  Strings = fInifile.Keys(Section);
}

bool TPropertiesFile::SectionExists(const std::string& Section) const {
  return fInifile.SectionExists(Section);
}

bool TPropertiesFile::ValueExists(const std::string& Section, const std::string& Ident) const {
  return fInifile.ValueExists(Section, Ident);
}

// Accepts a comment and does nothing with it.
void TPropertiesFile::Comment(const std::string&, const std::string&, const std::string&) {}

// --- TPropertiesParams ---

size_t TPropertiesKeyHash::operator()(const std::string& AKey) const {
  // Lowercases before hashing, so keys that are equal ignoring case under TPropertiesKeyEqual also
  // get the same hash.
  std::string lower(AKey);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::hash<std::string>()(lower);
}

bool TPropertiesKeyEqual::operator()(const std::string& A, const std::string& B) const {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void TPropertiesParams::Put(const std::string& Key, const std::string& Value) {
  // fKeys keeps the insertion order, including repeated keys; fStorage keeps one value per key.
  fKeys.push_back(Key);
  fStorage.Put(Key, Value);
}

void TPropertiesParams::Clear() {
  fKeys.clear();
  fStorage.Clear();
}

bool TPropertiesParams::Has(const std::string& Key) { return fStorage.ContainsKey(Key); }

std::string TPropertiesParams::ReadString(const std::string& Key, const std::string& Def,
                                          bool& Flag) {
  std::string value;
  // Flag is only ever cleared here, never set, so the caller starts it as true.
  if (fStorage.GetIn(Key, value)) return value;
  Put(Key, Def);
  Flag = false;
  return Def;
}

namespace {

// Reads Key as text, converts it with AConvert; a text that does not convert is
// replaced by the default in the bag (Flag cleared) so that a write-back fixes it.
template <class T, class F>
T ReadConverted(TPropertiesParams& AParams, const std::string& AKey, T ADef,
                const std::string& ADefText, bool& AFlag, F AConvert) {
  const std::string text = AParams.ReadString(AKey, ADefText, AFlag);
  // A failed conversion also covers a default text written by ReadString just before.
  if (Converts<T>(text, AConvert)) return AConvert(text, ADef);
  AParams.Put(AKey, ADefText);
  AFlag = false;
  return ADef;
}

}  // namespace

int32_t TPropertiesParams::ReadInteger(const std::string& Key, int32_t Def, bool& Flag) {
  return ReadConverted<int32_t>(*this, Key, Def, std::to_string(Def), Flag,
                                [](const std::string& s, int32_t d) { return StrToIntDefault(s, d); });
}

int64_t TPropertiesParams::ReadInt64(const std::string& Key, int64_t Def, bool& Flag) {
  return ReadConverted<int64_t>(*this, Key, Def, std::to_string(Def), Flag,
                                [](const std::string& s, int64_t d) { return StrToInt64Default(s, d); });
}

uint16_t TPropertiesParams::ReadWord(const std::string& Key, uint16_t Def, bool& Flag) {
  return ReadConverted<uint16_t>(*this, Key, Def, std::to_string(Def), Flag,
                                 [](const std::string& s, uint16_t d) { return StrToWordDefault(s, d); });
}

bool TPropertiesParams::ReadBoolean(const std::string& Key, bool Def, bool& Flag) {
  return ReadConverted<bool>(*this, Key, Def, BoolToStr(Def), Flag,
                             [](const std::string& s, bool d) { return StrToBoolDefault(s, d); });
}

TDateTime TPropertiesParams::ReadTime(const std::string& Key, TDateTime Def, bool& Flag) {
  return ReadConverted<TDateTime>(*this, Key, Def, DurationToStr(Def, true), Flag,
                                  [](const std::string& s, TDateTime d) { return StrToTimeDefault(s, d); });
}

int32_t TPropertiesParams::ForceIntegerIf(const std::string& Key, int32_t Def, int32_t Value,
                                          bool Condition, bool& Flag) {
  // Without the condition this is an ordinary read. With it, Value overrides the stored value and
  // Flag is cleared, so the setter's caller writes it back.
  if (!Condition) return ReadInteger(Key, Def, Flag);
  Put(Key, std::to_string(Value));
  Flag = false;
  return Value;
}

void TPropertiesParams::ForEach(const TConsumer& Consumer) {
  // The key list may hold a key twice; both visits see its last value.
  const std::vector<std::string> keys = fKeys;
  for (const auto& key : keys) Consumer(key, fStorage.Get(key, std::string()));
}

// --- TProperties ---

TProperties::TProperties(int32_t Version)
    : fSubsec(Version >= 1 ? std::to_string(Version) : std::string()) {}

void TProperties::Put(const std::string& Group, TPropertiesGroupGetter Getter,
                      TPropertiesGroupSetter Setter) {
  // Registration order is the order of saving and loading. Duplicate names are not checked; Load's
  // lookup finds only the first group with a given name.
  grouplist.push_back({Group, std::move(Getter), std::move(Setter)});
}

std::string TProperties::SectionName(const std::string& Section) const {
  std::string name = UpperCase(Section);
  // For example, "Ventar" with version 1 gives "VENTAR\1".
  if (!fSubsec.empty()) name += "\\" + fSubsec;
  return name;
}

void TProperties::WriteBag(TPropertiesFile& propsfile, const std::string& sec,
                           const std::string& group, TPropertiesParams& params) {
  params.ForEach([&](const std::string& key, const std::string& value) {
    // A group with an empty name writes bare keys.
    propsfile.WriteString(sec, group.empty() ? key : GroupKey(group, key), value);
  });
}

void TProperties::Save(TPropertiesFile& propsfile, const std::string& Section,
                       const TPropertiesGroupEvent& OnSave) {
  if (!fSubsec.empty()) {
    // The plain upper-case section records which suffix holds the data. Mark keeps an unchanged
    // value from stamping the section.
    propsfile.Mark(UpperCase(Section), kRedirectKey, fSubsec);
  } else {
    propsfile.DeleteValue(UpperCase(Section), kRedirectKey);
  }
  const std::string sec = SectionName(Section);
  TPropertiesParams params;
  for (const auto& group : grouplist) {
    params.Clear();
    bool erase = false;
    if (group.Getter) group.Getter(params, erase);
    if (erase) {
      // [\w\W] matches any character. Search is unanchored, so any key containing "{group}."
      // followed by at least one character is deleted before the bag is written.
      const TRegex pattern(GroupKeyPattern(QuoteRegex(group.Name), "([\\w\\W]+)"));
      std::vector<std::string> keys;
      propsfile.ReadSection(sec, keys);
      for (const auto& key : keys) {
        if (pattern.Search(key)) propsfile.DeleteValue(sec, key);
      }
    }
    // The event can change the bag before it is written.
    if (OnSave) OnSave(group.Name, params);
    // Through WriteString, only missing or changed values reach the file.
    WriteBag(propsfile, sec, group.Name, params);
  }
}

void TProperties::Load(TPropertiesFile& propsfile, const std::string& Section,
                       const TPropertiesGroupEvent& OnLoad) {
  const std::string sec = SectionName(Section);
  std::vector<std::string> keys;
  propsfile.ReadSection(sec, keys);

  // One bag per group, in registration order; found by exact group name.
  std::vector<std::unique_ptr<TPropertiesParams>> bags;
  for (size_t i = 0; i < grouplist.size(); ++i) {
    bags.push_back(std::make_unique<TPropertiesParams>());
  }
  auto bagOf = [&](const std::string& AGroup) -> TPropertiesParams* {
    for (size_t i = 0; i < grouplist.size(); ++i) {
      if (grouplist[i].Name == AGroup) return bags[i].get();
    }
    return nullptr;
  };

  if (!keys.empty()) {
    // Greedy capture: "{kernel}.RequestTimeout" gives group "kernel" and parameter
    // "RequestTimeout". Keys without a braced prefix keep group "" and their full name.
    const TRegex pattern(GroupKeyPattern("([\\w\\W]+)", "([\\w\\W]*)"));
    for (const auto& key : keys) {
      std::string group;
      std::string param = key;
      if (const auto m = pattern.Search(key)) {
        group = (*m)[0];
        param = (*m)[1];
      }
      // Group names are matched exactly and with case. Keys of unregistered groups, or with no
      // group, are dropped.
      if (auto* bag = bagOf(group)) bag->Put(param, propsfile.ReadString(sec, key, ""));
    }
  }

  for (size_t i = 0; i < grouplist.size(); ++i) {
    const auto& group = grouplist[i];
    auto& bag = *bags[i];
    // The event sees the bag before the setter does.
    if (OnLoad) OnLoad(group.Name, bag);
    // An incomplete bag is written back, including the defaults the reads put into it, so missing
    // or bad keys are filled in the file.
    if (group.Setter && !group.Setter(bag)) WriteBag(propsfile, sec, group.Name, bag);
  }
}

void TProperties::Force(TPropertiesFile& propsfile, const std::string& Section,
                        const std::string& Group, const std::string& Key,
                        const std::string& Value) {
  // Forced, so the value is written and the section stamped even when the value is equal or the
  // file is in init-only mode.
  propsfile.WriteString(SectionName(Section), GroupKey(Group, Key), Value, true);
}

bool TProperties::Exists(TPropertiesFile& propsfile, const std::string& Section) const {
  // Checks the versioned section, such as "VENTAR\1", not the plain one that holds the redirect
  // key.
  return propsfile.SectionExists(SectionName(Section));
}

bool TProperties::Exists(TPropertiesFile& propsfile, const std::string& Section,
                         const std::string& Group, const std::string& Key) const {
  return propsfile.ValueExists(SectionName(Section), GroupKey(Group, Key));
}

std::string TProperties::Read(TPropertiesFile& propsfile, const std::string& Section,
                              const std::string& Group, const std::string& Key,
                              const std::string& Def) {
  return propsfile.ReadString(SectionName(Section), GroupKey(Group, Key), Def);
}

}  // namespace ostrel
