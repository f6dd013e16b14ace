// The settings file layers: TPropertiesFile writes only what changes, stamps changed
// sections and logs every access; TProperties keeps named parameter groups in one
// versioned section ("{group}.key") and moves them through TPropertiesParams bags.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/map.h"
#include "platform/ini_file.h"

namespace ostrel {

// Reserved keys written by these layers.
inline constexpr const char* kTimestampKey = "___Timestamp";
inline constexpr const char* kWriterKey = "___Writer";
inline constexpr const char* kRedirectKey = "___Redirect";

// Date-time text as DateTimeToStrDefault writes it ("dd.mm.yyyy hh:nn:ss"; the time,
// or its seconds, may be left out); "0" is 0. ADef for any other text.
TDateTime StrToDateTimeDefault(std::string_view AText, TDateTime ADef);

class TPropertiesFile {
 public:
  // Opens the INI file at APath (a missing file reads as empty). Raises EIniFileError
  // when the file cannot be read; nothing is ever written to such a file.
  explicit TPropertiesFile(const std::string& APath, bool AForceLogging = false);
  // Flushes pending updates; a failure is logged, not raised (call Close to see it).
  ~TPropertiesFile();
  TPropertiesFile(const TPropertiesFile&) = delete;
  TPropertiesFile& operator=(const TPropertiesFile&) = delete;

  // Writes the file when something changed. Raises EIniFileError.
  void Close();

  const std::string& FileName() const { return fInifile.FileName(); }
  bool InitOnly() const { return fInitOnly; }
  void SetInitOnly(bool AValue) { fInitOnly = AValue; }
  bool ForceLogging() const { return fForceLogging; }
  void SetForceLogging(bool AValue) { fForceLogging = AValue; }
  bool HasUpdates() const { return fHasUpdates; }

  std::string ReadString(const std::string& Section, const std::string& Ident,
                         const std::string& Default);
  int32_t ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default);
  TDateTime ReadDateTime(const std::string& Section, const std::string& Ident,
                         TDateTime Default);
  void WriteString(const std::string& Section, const std::string& Ident,
                   const std::string& Value, bool Force = false);
  void WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value);
  void WriteDateTime(const std::string& Section, const std::string& Ident, TDateTime Value);
  std::string ReadWriteString(const std::string& Section, const std::string& Key,
                              const std::string& Def);
  int32_t ReadWriteInteger(const std::string& Section, const std::string& Key, int32_t Def);
  // Stores the value without stamp or log.
  void Mark(const std::string& Section, const std::string& Ident, const std::string& Value);
  void DeleteValue(const std::string& Section, const std::string& Ident);
  void ReadSection(const std::string& Section, std::vector<std::string>& Strings) const;
  bool SectionExists(const std::string& Section) const;
  bool ValueExists(const std::string& Section, const std::string& Ident) const;
  TIniFile& Assign() { return fInifile; }
  void Comment(const std::string& Section, const std::string& Ident, const std::string& Text);

 private:
  bool NeedsWrite(const std::string& Section, const std::string& Ident,
                  const std::string& Value) const;
  void Stamp(const std::string& Section);
  void LogRead(const std::string& Section, const std::string& Ident, const std::string& Value);

  TIniFile fInifile;
  bool fHasUpdates = false;
  bool fInitOnly = false;
  bool fForceLogging = false;
};

// Parameter names compare without regard to case, as the INI keys they come from.
struct TPropertiesKeyHash {
  size_t operator()(const std::string& AKey) const;
};
struct TPropertiesKeyEqual {
  bool operator()(const std::string& A, const std::string& B) const;
};

// An ordered bag of text parameters; a key put twice is listed twice.
class TPropertiesParams {
 public:
  using TConsumer = std::function<void(const std::string& AKey, const std::string& AValue)>;

  void Put(const std::string& Key, const std::string& Value);
  void Clear();
  bool Has(const std::string& Key);

  // The value, or Def (then also put into the bag and Flag cleared) when the key is
  // absent or its text does not convert.
  std::string ReadString(const std::string& Key, const std::string& Def, bool& Flag);
  int32_t ReadInteger(const std::string& Key, int32_t Def, bool& Flag);
  int64_t ReadInt64(const std::string& Key, int64_t Def, bool& Flag);
  uint16_t ReadWord(const std::string& Key, uint16_t Def, bool& Flag);
  bool ReadBoolean(const std::string& Key, bool Def, bool& Flag);
  TDateTime ReadTime(const std::string& Key, TDateTime Def, bool& Flag);
  int32_t ForceIntegerIf(const std::string& Key, int32_t Def, int32_t Value, bool Condition,
                         bool& Flag);
  void ForEach(const TConsumer& Consumer);

 private:
  std::vector<std::string> fKeys;
  TMap<std::string, std::string, TPropertiesKeyHash, TPropertiesKeyEqual> fStorage;
};

using TPropertiesGroupGetter = std::function<void(TPropertiesParams& Params, bool& Erase)>;
using TPropertiesGroupSetter = std::function<bool(TPropertiesParams& Params)>;
// Called with the group name and its bag before a save writes it or a load applies it.
using TPropertiesGroupEvent =
    std::function<void(const std::string& AGroup, TPropertiesParams& AParams)>;

struct TPropertiesGroup {
  std::string Name;
  TPropertiesGroupGetter Getter;
  TPropertiesGroupSetter Setter;
};

class TProperties {
 public:
  explicit TProperties(int32_t Version);

  void Put(const std::string& Group, TPropertiesGroupGetter Getter,
           TPropertiesGroupSetter Setter);
  void Save(TPropertiesFile& propsfile, const std::string& Section,
            const TPropertiesGroupEvent& OnSave = {});
  void Load(TPropertiesFile& propsfile, const std::string& Section,
            const TPropertiesGroupEvent& OnLoad = {});
  void Force(TPropertiesFile& propsfile, const std::string& Section, const std::string& Group,
             const std::string& Key, const std::string& Value);
  bool Exists(TPropertiesFile& propsfile, const std::string& Section) const;
  bool Exists(TPropertiesFile& propsfile, const std::string& Section, const std::string& Group,
              const std::string& Key) const;
  std::string Read(TPropertiesFile& propsfile, const std::string& Section,
                   const std::string& Group, const std::string& Key, const std::string& Def);

  // The section of the parameters: upper-cased Section, "\" and the version if any.
  std::string SectionName(const std::string& Section) const;

 private:
  void WriteBag(TPropertiesFile& propsfile, const std::string& sec, const std::string& group,
                TPropertiesParams& params);

  std::string fSubsec;
  std::vector<TPropertiesGroup> grouplist;
};

}  // namespace ostrel
