/*
 * Creates and checks folders and files where another local user could interfere, judging each by
 * what it really is (lstat, O_NOFOLLOW, fstat on the opened descriptor) rather than by what a path
 * might lead to. FolderProblem and TrustedFileProblem phrase the reasons; an empty string means
 * the object is accepted, and every check returns or fills such a reason. MakeCheckedFolderAt is
 * the common step: MakePrivateTempFolder checks a mkdtemp result with it, and
 * PrepareConfiguredFolder checks a base folder and then walks down from it descriptor by
 * descriptor.
 */
#include "platform/safe_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace ostrel {

namespace {

std::string OwnerText(uid_t AUid) { return "принадлежит другому пользователю (uid " + std::to_string(AUid) + ")"; }

// The effective user is always accepted; root is accepted only with kSelfOrRoot.
bool OwnerAllowed(uid_t AUid, TFolderOwner AOwner) {
  return AUid == geteuid() || (AOwner == TFolderOwner::kSelfOrRoot && AUid == 0);
}

std::string SystemText(int AError) { return strerror(AError); }

std::string Join(const std::string& APath, const std::string& AProblem) {
  return APath + ": " + AProblem;
}

// The folders of ARelative ("a/b/c"), in order.
std::vector<std::string> PathParts(const std::string& ARelative) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Using `<=` lets the last part be taken, and empty parts are skipped: "a//b/" gives {"a", "b"}.
  while (start <= ARelative.size()) {
    size_t end = ARelative.find('/', start);
    if (end == std::string::npos) end = ARelative.size();
    if (end > start) parts.push_back(ARelative.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string TrimSlashes(std::string APath) {
  while (APath.size() > 1 && APath.back() == '/') APath.pop_back();
  return APath;
}

// The folders above ABase: whoever may write one of them without the sticky bit could
// move ABase aside and put one of their own in its place, and another user's link
// could lead anywhere.
std::string AncestorProblem(const std::string& ABase) {
  // For "/srv/app/data" the loop checks "/srv" and "/srv/app", never the base itself.
  for (size_t slash = ABase.find('/', 1); slash != std::string::npos; slash = ABase.find('/', slash + 1)) {
    const std::string folder = ABase.substr(0, slash);
    struct stat info {};
    // A missing folder ends the walk.
    if (lstat(folder.c_str(), &info) != 0) break;  // the rest is made below
    // A link owned by the user or root is followed by the stat below; a link owned by anyone else
    // is refused.
    if (S_ISLNK(info.st_mode) && !OwnerAllowed(info.st_uid, TFolderOwner::kSelfOrRoot))
      return Join(folder, "символическая ссылка другого пользователя");
    if (stat(folder.c_str(), &info) != 0) break;
    // A sticky folder that others can write, such as /tmp, passes, because there users cannot
    // rename entries they do not own.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX))
      return Join(folder, "доступна на запись группе или другим пользователям");
  }
  return {};
}

}  // namespace

std::string FolderProblem(const struct stat& AInfo, TFolderOwner AOwner) {
  // The checks run in this order (link, type, owner, write bits), and the first that fails is the
  // one reported.
  if (S_ISLNK(AInfo.st_mode)) return "символическая ссылка";
  if (!S_ISDIR(AInfo.st_mode)) return "не папка";
  if (!OwnerAllowed(AInfo.st_uid, AOwner)) return OwnerText(AInfo.st_uid);
  if (AInfo.st_mode & (S_IWGRP | S_IWOTH)) return "доступна на запись группе или другим пользователям";
  return {};
}

std::string TrustedFileProblem(const struct stat& AInfo) {
  if (!S_ISREG(AInfo.st_mode)) return "не обычный файл";
  if (!OwnerAllowed(AInfo.st_uid, TFolderOwner::kSelfOrRoot)) return OwnerText(AInfo.st_uid);
  if (AInfo.st_mode & (S_IWGRP | S_IWOTH)) return "доступен на запись группе или другим пользователям";
  return {};
}

int MakeCheckedFolderAt(int AParentFd, const std::string& AName, mode_t AMode,
                        TFolderOwner AOwner, std::string* AProblem) {
  // With EEXIST, whatever entry is already there is still opened and checked below.
  const bool made = mkdirat(AParentFd, AName.c_str(), AMode) == 0;
  if (!made && errno != EEXIST) {
    *AProblem = SystemText(errno);
    return -1;
  }
  // O_NOFOLLOW makes a link fail and O_DIRECTORY makes a non-folder fail. fstatat then gives such
  // an entry its FolderProblem reason, and any other failure gives the errno text.
  const int fd = openat(AParentFd, AName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat info {};
    if (fstatat(AParentFd, AName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
      *AProblem = FolderProblem(info, AOwner);
    else
      *AProblem = SystemText(error);
    return -1;
  }
  // Only a folder made here gets the mode: the umask may have taken bits away.
  if (made) fchmod(fd, AMode);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *AProblem = SystemText(errno);
    close(fd);
    return -1;
  }
  *AProblem = FolderProblem(info, AOwner);
  if (AProblem->empty()) return fd;
  close(fd);
  return -1;
}

int MakePrivateTempFolder(const std::string& APathPrefix, std::string* APath,
                          std::string* AProblem) {
  std::string path = APathPrefix + "XXXXXX";
  if (!mkdtemp(path.data())) {
    *AProblem = SystemText(errno);
    return -1;
  }
  // The folder already exists here, so it is checked but not chmod-ed; mkdtemp has already made it
  // 0700.
  const int fd = MakeCheckedFolderAt(AT_FDCWD, path, kPrivateFolderMode, TFolderOwner::kSelf, AProblem);
  if (fd >= 0) *APath = path;
  return fd;
}

std::string PrepareConfiguredFolder(const std::string& ABase, const std::string& ADir,
                                    mode_t AMode) {
  const std::string base = TrimSlashes(ABase);
  const std::string dir = TrimSlashes(ADir);
  std::string relative;
  if (dir != base) {
    const std::string prefix = base == "/" ? base : base + "/";
    // For base /srv/app, dir /srv/application is refused because the prefix is "/srv/app/".
    if (dir.compare(0, prefix.size(), prefix) != 0) return Join(dir, "не лежит в " + base);
    relative = dir.substr(prefix.size());
  }
  std::string problem = AncestorProblem(base);
  if (!problem.empty()) return problem;
  struct stat info {};
  if (lstat(base.c_str(), &info) != 0) {
    // A missing base is made with its missing parents, as the folder of a setting.
    for (size_t slash = base.find('/', 1); ; slash = base.find('/', slash + 1)) {
      const std::string part = base.substr(0, slash);
      // chmod is applied only to folders made here, to undo the umask; existing parents are not
      // touched.
      if (mkdir(part.c_str(), AMode) == 0) chmod(part.c_str(), AMode);
      if (slash == std::string::npos) break;
    }
    if (lstat(base.c_str(), &info) != 0) return Join(base, SystemText(errno));
  }
  if (S_ISLNK(info.st_mode)) {
    if (!OwnerAllowed(info.st_uid, TFolderOwner::kSelfOrRoot))
      return Join(base, "символическая ссылка другого пользователя");
    // stat follows the permitted link, so the folder it leads to is what gets checked.
    if (stat(base.c_str(), &info) != 0) return Join(base, SystemText(errno));
  }
  problem = FolderProblem(info, TFolderOwner::kSelfOrRoot);
  if (!problem.empty()) return Join(base, problem);
  // There is no O_NOFOLLOW here because the base may be a permitted link.
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Join(base, SystemText(errno));
  std::string path = base;
  for (const std::string& part : PathParts(relative)) {
    path += (path == "/" ? "" : "/") + part;
    // Each level is opened relative to the previous descriptor, so renaming a path component after
    // the check cannot redirect the walk.
    const int next = MakeCheckedFolderAt(fd, part, AMode, TFolderOwner::kSelfOrRoot, &problem);
    close(fd);
    if (next < 0) return Join(path, problem);
    fd = next;
  }
  close(fd);
  return {};
}

std::string PrepareConfiguredFolder(const std::string& ADir, mode_t AMode) {
  return PrepareConfiguredFolder(ADir, ADir, AMode);
}

int OpenFileForWrite(int ADirFd, const std::string& AFile, TOpenWrite AHow, int AFlags,
                     mode_t AMode, std::string* AProblem, bool* ACreated) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; it is cleared once the file proves regular.
  const int base = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | AFlags;
  if (ACreated) *ACreated = false;
  // O_CREAT with O_EXCL fails on any existing entry, links included, so a made file is told apart
  // from an existing one.
  int fd = openat(ADirFd, AFile.c_str(), base | O_CREAT | O_EXCL, AMode);
  if (fd >= 0) {
    fchmod(fd, AMode);
    if (ACreated) *ACreated = true;
  } else if (errno == EEXIST && AHow == TOpenWrite::kNewOrExisting) {
    fd = openat(ADirFd, AFile.c_str(), base);
  }
  if (fd < 0) {
    *AProblem = Join(AFile, errno == ELOOP ? "символическая ссылка" : SystemText(errno));
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *AProblem = Join(AFile, "не обычный файл");
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int OpenRegularAt(int ADirFd, const std::string& AName, int AFlags) {
  const int fd = openat(ADirFd, AName.c_str(), AFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    // EINVAL marks an entry that opened but is not a regular file.
    errno = EINVAL;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool RemoveTreeAt(int ADirFd, const std::string& AName) {
  // A file or link is removed here; a folder fails with EISDIR, or with EPERM on some systems, and
  // is emptied below.
  if (unlinkat(ADirFd, AName.c_str(), 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  const int fd = openat(ADirFd, AName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool ok = true;
  // All names are gathered before any removal, so the folder is not changed while readdir walks
  // it.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names)
    if (!(ok = RemoveTreeAt(dirfd(dir), name))) break;
  closedir(dir);
  // closedir also closes fd; the emptied folder is then removed by name.
  return ok && unlinkat(ADirFd, AName.c_str(), AT_REMOVEDIR) == 0;
}

std::string UntrustedLibraryProblem(const std::string& ARoot, const std::string& AFile) {
  struct stat info {};
  if (lstat(AFile.c_str(), &info) != 0) return Join(AFile, SystemText(errno));
  if (S_ISLNK(info.st_mode)) {
    // realpath resolves every link, and the resolved target is judged with "/" as its search
    // folder.
    char* real = realpath(AFile.c_str(), nullptr);
    if (!real) return Join(AFile, SystemText(errno));
    const std::string target = real;
    free(real);
    if (target == AFile) return Join(AFile, "символическая ссылка");
    return UntrustedLibraryProblem("/", target);
  }
  const struct stat file = info;
  // The search folder itself, then each folder below it down to the file's, then the
  // file: the first one another user could change is named.
  std::string problem;
  const std::string root = TrimSlashes(ARoot);
  const size_t slash = AFile.find_last_of('/');
  // A file directly in "/" (for example "/x.so") gives "/" as its folder.
  const std::string folder = slash == 0 ? "/" : AFile.substr(0, slash);
  const std::string prefix = root == "/" ? root : root + "/";
  if (folder != root && folder.compare(0, prefix.size(), prefix) != 0)
    return Join(AFile, "не лежит в " + root);
  // The search folder is judged through stat, which follows a link, and the folders below it
  // through lstat, so a link among them is refused.
  if (stat(root.c_str(), &info) != 0) return Join(root, SystemText(errno));
  problem = FolderProblem(info, TFolderOwner::kSelfOrRoot);
  if (!problem.empty()) return Join(root, problem);
  std::string path = root;
  for (const std::string& part : PathParts(folder == root ? "" : folder.substr(prefix.size()))) {
    path += (path == "/" ? "" : "/") + part;
    if (lstat(path.c_str(), &info) != 0) return Join(path, SystemText(errno));
    problem = FolderProblem(info, TFolderOwner::kSelfOrRoot);
    if (!problem.empty()) return Join(path, problem);
  }
  // The file is judged from the lstat taken at the start.
  problem = TrustedFileProblem(file);
  return problem.empty() ? problem : Join(AFile, problem);
}

}  // namespace ostrel
