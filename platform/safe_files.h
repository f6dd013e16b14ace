// Folders and files where another local user could interfere: folders made with an
// exact mode and checked before use, files opened without following a link (and only
// regular ones), trees removed through directory descriptors, library paths checked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace ostrel {

// Who may own a folder the server uses: its own folders belong to its effective user;
// a configured one may also belong to root.
enum class TFolderOwner { kSelf, kSelfOrRoot };

// Modes of what the server makes: files only the server reads, files an operator of
// the server's group may read, and their folders.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kSharedFileMode = 0640;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kSharedFolderMode = 0750;

// What is wrong with a folder seen by lstat/fstat; "" when it may be used: a real
// folder, owned as AOwner says, not writable by group or others (sticky or not).
std::string FolderProblem(const struct stat& AInfo, TFolderOwner AOwner);
// The same for a file that is to be trusted (a library): a regular file owned by
// root or the effective user, not writable by group or others.
std::string TrustedFileProblem(const struct stat& AInfo);

// Makes folder AName in the folder AParentFd (AT_FDCWD: a path) with AMode exactly
// (whatever the umask) when it is missing, opens it without following a link and
// checks it. The open folder, or -1 with *AProblem saying what is wrong.
int MakeCheckedFolderAt(int AParentFd, const std::string& AName, mode_t AMode,
                        TFolderOwner AOwner, std::string* AProblem);
// A private folder "<APathPrefix>XXXXXX" made with mkdtemp (0700), opened and checked;
// its path in *APath. -1 with *AProblem when it cannot be made.
int MakePrivateTempFolder(const std::string& APathPrefix, std::string* APath,
                          std::string* AProblem);

// Makes the folder ADir and any missing folder between ABase and it (ADir is ABase or
// lies below it) with AMode, and checks ABase and every folder below it down to ADir:
// ABase may be a link only when the link belongs to root or the effective user, and no
// folder above it may be writable by group or others without the sticky bit. ""
// when ADir may be written into, else the path of the refused folder and the reason.
std::string PrepareConfiguredFolder(const std::string& ABase, const std::string& ADir,
                                    mode_t AMode);
// The same with ABase the folder of ADir itself.
std::string PrepareConfiguredFolder(const std::string& ADir, mode_t AMode);

// How a file is opened for writing: a new one only, or an existing one too.
enum class TOpenWrite { kNew, kNewOrExisting };

// Opens AFile for writing (AFlags adds O_APPEND or O_TRUNC) without following a link;
// a new file gets AMode exactly (fchmod), an existing one must be a regular file.
// The descriptor (close-on-exec), or -1 with *AProblem. *ACreated tells whether the
// file was made.
int OpenFileForWrite(int ADirFd, const std::string& AFile, TOpenWrite AHow, int AFlags,
                     mode_t AMode, std::string* AProblem, bool* ACreated = nullptr);
// Opens an existing regular file with AFlags (O_RDONLY, O_RDWR...) without following
// a link and without blocking on a FIFO or device; -1 (errno set) for anything else.
int OpenRegularAt(int ADirFd, const std::string& AName, int AFlags);

// Removes AName in ADirFd and, when it is a folder, everything below it, through
// descriptors (a link is removed, never followed). False at the first failure.
bool RemoveTreeAt(int ADirFd, const std::string& AName);

// Why the library AFile found below the search folder ARoot may not be loaded: ""
// when the file and every folder from ARoot down to it belong to root or the
// effective user and none is writable by group or others. A link is judged by what
// it points to: the target and every folder of its real path from "/".
std::string UntrustedLibraryProblem(const std::string& ARoot, const std::string& AFile);

}  // namespace ostrel
