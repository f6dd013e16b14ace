// Profile-string (INI) files as the program's settings use them: sections and keys
// compared without regard to case, values trimmed as profile readers do, key order,
// comments and blank lines kept. A file that cannot be read is never written back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/exceptions.h"

namespace ostrel {

// The file cannot be read, is not an INI text, or cannot be replaced on save.
OSTREL_EXCEPTION(EIniFileError, Exception);

class TIniFile {
 public:
  // Loads APath. A missing file reads as empty (nothing is created until Save).
  // Raises EIniFileError when the path cannot be read (no permission, a folder, ...)
  // or does not hold UTF-8 INI text; the object is then never created, so the file
  // is never rewritten.
  explicit TIniFile(const std::string& APath);
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return fPath; }

  bool SectionExists(const std::string& ASection) const;
  bool ValueExists(const std::string& ASection, const std::string& AKey) const;
  // The stored value: surrounding blanks removed, and one pair of matching quotes
  // (" or ') around the whole value removed. Empty optional when the key is absent.
  std::optional<std::string> GetString(const std::string& ASection,
                                       const std::string& AKey) const;
  std::string GetString(const std::string& ASection, const std::string& AKey,
                        const std::string& ADefault) const;
  // Sets the value; a new section is appended to the file, a new key to its section.
  void WriteString(const std::string& ASection, const std::string& AKey,
                   const std::string& AValue);
  // Removes the key; the section stays even when it becomes empty.
  void DeleteKey(const std::string& ASection, const std::string& AKey);

  std::vector<std::string> Sections() const;                       // file order
  std::vector<std::string> Keys(const std::string& ASection) const;  // file order

  // Something was changed since the load or the last Save.
  bool Modified() const { return fModified; }
  // Writes the whole file to a temporary file in the same folder and renames it over
  // the old one, so a failed write never leaves a half-written file. Raises
  // EIniFileError.
  void Save();

 private:
  struct TData;
  std::string fPath;
  std::unique_ptr<TData> fData;
  bool fModified = false;
};

}  // namespace ostrel
