// Output files of the batch command: where a name leads (through links, to
// a regular file, a device or one of the process's own descriptors), which
// outputs would overwrite the data or one another, and writing by a
// temporary file renamed into place (and removed when a signal ends the run
// before).
//
// No fsync precedes the rename: a failure the system reports (a full disk,
// the file size limit, an I/O error at close) keeps the earlier file, but
// the contents are not forced to the disk before the name changes, as
// sort -o and the editors that write by rename do not force them either.
#include "output_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "datafile.hpp"

namespace batch {

namespace {

// Symbolic links followed from an output's name before it counts as a
// loop: the kernel's own limit on the links of one path.
constexpr int MAX_LINKS = 40;
// Bytes of the output's name the temporary file's name repeats (the rest of
// NAME_MAX is for the dot, the suffix and ".tmp").
constexpr std::size_t TEMPORARY_NAME_BYTES = 100;
constexpr std::size_t TEMPORARY_SUFFIX_CHARS = 8;
// Names tried for the temporary file before the directory counts as full
// of them.
constexpr int TEMPORARY_TRIES = 100;
// A new output has the mode the shell's ">" gives, the umask removed; an
// existing one is replaced by a file private until it has that file's mode.
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t PRIVATE_MODE = 0600;
constexpr mode_t PERMISSION_BITS = 07777;
// Most bytes one write(2) call is given.
constexpr std::size_t WRITE_CHUNK = std::size_t{1} << 30;

// Where an output's name leads.
struct Where {
  enum class Kind { replace, in_place, descriptor };
  Kind kind = Kind::in_place;
  int error = 0;            // errno when the name leads nowhere usable
  std::string directory;    // replace: the canonical directory
  std::string name;         // replace: the file's name in it
  bool exists = false;      // replace: a regular file is there
  struct stat existing {};  // replace: that file's status
  int descriptor = -1;      // descriptor: the process's own descriptor
};

// "dir/name" -> {"dir", "name"}; a name without a slash is in ".".
std::pair<std::string, std::string> split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// The canonical form of the directory `dir`, or "" with errno set.
std::string canonical(const std::string& dir) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr),
                                                         &std::free);
  if (real) return std::string(real.get());
  const int error = errno;
  std::string none;
  errno = error;
  return none;
}

// The links of /proc (/proc/self/fd/N and the like) lead to what a
// process holds open, not to a path that may be replaced.
bool on_procfs(dev_t device) {
  struct stat proc {};
  return lstat("/proc", &proc) == 0 && proc.st_dev == device;
}

// The descriptor N when `dir`/`name` is this process's /proc/<pid>/fd/N,
// else -1.
int own_descriptor(const std::string& dir, const std::string& name) {
  if (name.empty() || name.size() > 9 ||
      name.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  const std::string here = canonical(dir);
  if (here.empty()) return -1;
  for (const char* fds : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    if (here == canonical(fds)) return std::atoi(name.c_str());
  }
  return -1;
}

Where fault(int error) {
  Where w;
  w.error = error;
  return w;
}

// A regular file at `path`, or none yet: replaced by rename.
Where replaced(const std::string& path, const struct stat* existing) {
  auto [dir, name] = split(path);
  if (name.empty() || name == "." || name == "..") return fault(EISDIR);
  Where w;
  w.kind = Where::Kind::replace;
  w.directory = canonical(dir);
  if (w.directory.empty()) return fault(errno);
  w.name = std::move(name);
  if (existing != nullptr) {
    w.exists = true;
    w.existing = *existing;
  }
  return w;
}

// Follows the name's links one by one, as open(2) would, to the file they
// end at (or the name of one to be made).
Where locate(const std::string& path) {
  std::string at = path;
  for (int hop = 0; hop <= MAX_LINKS; ++hop) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return fault(errno);
      return replaced(at, nullptr);
    }
    if (S_ISREG(st.st_mode)) return replaced(at, &st);
    if (!S_ISLNK(st.st_mode)) return Where{};
    if (on_procfs(st.st_dev)) {
      const auto [dir, name] = split(at);
      Where w;
      w.descriptor = own_descriptor(dir, name);
      if (w.descriptor >= 0) w.kind = Where::Kind::descriptor;
      return w;
    }
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return fault(errno);
    // A link that grew since lstat is followed on the next round.
    if (static_cast<std::size_t>(n) >= target.size()) continue;
    const std::string to(target.data(), static_cast<std::size_t>(n));
    if (to.starts_with('/')) {
      at = to;
    } else {
      at = split(at).first;
      at += '/';
      at += to;
    }
  }
  return fault(ELOOP);
}

// What `same_file_refusal` compares: a regular file by device and inode, a
// file yet to be made by its canonical directory and name.
struct Identity {
  enum class Kind { none, inode, name };
  Kind kind = Kind::none;
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;

  bool same(const Identity& o) const {
    if (kind != o.kind || kind == Kind::none) return false;
    return kind == Kind::inode ? device == o.device && inode == o.inode : name == o.name;
  }
};

Identity of_status(const struct stat& st) {
  Identity id;
  if (S_ISREG(st.st_mode)) {
    id.kind = Identity::Kind::inode;
    id.device = st.st_dev;
    id.inode = st.st_ino;
  }
  return id;
}

Identity identify(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return of_status(st);
  if (errno != ENOENT) return {};
  const Where w = locate(path);
  Identity id;
  if (w.error == 0 && w.kind == Where::Kind::replace && !w.exists) {
    id.kind = Identity::Kind::name;
    id.name = w.directory + "/" + w.name;
  }
  return id;
}

// A suffix for a temporary file's name, different on each call.
std::string suffix() {
  static std::uint64_t calls = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // splitmix64 of the time, the process and the call.
  std::uint64_t z =
      static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
      (static_cast<std::uint64_t>(getpid()) << 40) ^ (++calls * 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t i = 0; i < TEMPORARY_SUFFIX_CHARS; ++i) {
    s += LETTERS[z % (sizeof LETTERS - 1)];
    z /= sizeof LETTERS - 1;
  }
  return s;
}

// The temporary file being written, removed by the handler of a signal
// that ends the run before it is renamed (one output is written at a time).
char pending[PATH_MAX];
volatile std::sig_atomic_t pending_set = 0;
constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr std::size_t ENDING_COUNT = std::size(ENDING_SIGNALS);
struct sigaction ending_before[ENDING_COUNT];
bool ending_caught[ENDING_COUNT] = {};

extern "C" void remove_pending(int signal) {
  if (pending_set != 0) ::unlink(pending);
  pending_set = 0;
  for (std::size_t i = 0; i < ENDING_COUNT; ++i) {
    if (ENDING_SIGNALS[i] == signal) sigaction(signal, &ending_before[i], nullptr);
  }
  raise(signal);  // as the run would have ended without the handler
}

// Catches the ending signals that are not ignored while `path` is written.
void guard(const std::string& path) {
  if (path.size() >= sizeof pending) return;
  std::memcpy(pending, path.c_str(), path.size() + 1);
  pending_set = 1;
  struct sigaction catching {};
  catching.sa_handler = remove_pending;
  sigfillset(&catching.sa_mask);
  for (std::size_t i = 0; i < ENDING_COUNT; ++i) {
    struct sigaction now {};
    ending_caught[i] = sigaction(ENDING_SIGNALS[i], nullptr, &now) == 0 &&
                       now.sa_handler != SIG_IGN &&
                       sigaction(ENDING_SIGNALS[i], &catching, &ending_before[i]) == 0;
  }
}

void unguard() {
  if (pending_set == 0) return;
  pending_set = 0;
  for (std::size_t i = 0; i < ENDING_COUNT; ++i) {
    if (ending_caught[i]) sigaction(ENDING_SIGNALS[i], &ending_before[i], nullptr);
    ending_caught[i] = false;
  }
}

}  // namespace

std::string same_file_refusal(const std::string& data, std::span<const OutputName> outputs,
                              std::span<const OutputName> inputs) {
  const bool from_stdin = data == "-";
  Identity input;
  struct stat st {};
  if (from_stdin ? fstat(STDIN_FILENO, &st) == 0 : stat(data.c_str(), &st) == 0)
    input = of_status(st);
  std::vector<Identity> read;
  for (const OutputName& i : inputs) {
    struct stat other {};
    read.push_back(stat(i.path.c_str(), &other) == 0 ? of_status(other) : Identity{});
  }
  std::vector<Identity> ids;
  for (const OutputName& o : outputs) {
    const Identity id = identify(o.path);
    for (std::size_t k = 0; k < read.size(); ++k) {
      if (id.same(read[k])) {
        return std::string(o.option) + " names the file of " + std::string(inputs[k].option) +
               " (" + datafile::quoted(o.path) + "); an output may not overwrite the data";
      }
    }
    if (id.same(input)) {
      return std::string(o.option) + " names " +
             (from_stdin ? "the file that standard input reads" : "the data file") + " (" +
             datafile::quoted(o.path) + "); an output may not overwrite the data";
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (id.same(ids[k])) {
        return std::string(outputs[k].option) + " and " + std::string(o.option) +
               " name the same file (" + datafile::quoted(o.path) +
               "); each output needs a file of its own";
      }
    }
    ids.push_back(id);
  }
  return {};
}

OutputFile::OutputFile(std::string path, std::string_view what)
    : path_(std::move(path)), what_(what) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    unguard();
  }
}

skewreg::Problem OutputFile::failed(int error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    unguard();
  }
  temporary_.clear();
  return {skewreg::Status::output_error, "cannot write the " + what_ + " file " +
                                             datafile::quoted(path_) + ": " + std::strerror(error)};
}

skewreg::Problem OutputFile::open() {
  const Where w = locate(path_);
  if (w.error != 0) return failed(w.error);
  switch (w.kind) {
    case Where::Kind::descriptor:
      // After what the streams hold for it.
      std::fflush(nullptr);
      fd_ = fcntl(w.descriptor, F_DUPFD_CLOEXEC, 0);
      break;
    case Where::Kind::in_place:
      fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
      break;
    case Where::Kind::replace: {
      final_ = w.directory + "/" + w.name;
      // A file the process may not write stays, as an open in place would
      // leave it, though the directory would let a rename replace it.
      if (w.exists && faccessat(AT_FDCWD, final_.c_str(), W_OK, AT_EACCESS) != 0)
        return failed(errno);
      const mode_t mode = w.exists ? PRIVATE_MODE : NEW_FILE_MODE;
      for (int i = 0; i < TEMPORARY_TRIES && fd_ < 0; ++i) {
        temporary_ =
            w.directory + "/." + w.name.substr(0, TEMPORARY_NAME_BYTES) + "." + suffix() + ".tmp";
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd_ < 0 && errno != EEXIST) break;
      }
      if (fd_ < 0) {
        const int e = errno;
        temporary_.clear();  // not made
        return failed(e);
      }
      guard(temporary_);
      if (w.exists) {
        const struct stat& old = w.existing;
        // Owner and group where the process may give them (changing the
        // owner clears set-user-ID bits, so before the mode).
        if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
            fchown(fd_, old.st_uid, old.st_gid) != 0 &&
            fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
          // Kept as made: the file is the process's own.
        }
        if (fchmod(fd_, old.st_mode & PERMISSION_BITS) != 0) return failed(errno);
      }
      break;
    }
  }
  if (fd_ < 0) return failed(errno);
  return {};
}

bool OutputFile::write(std::string_view bytes) {
  if (fd_ < 0 || error_ != 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), std::min(bytes.size(), WRITE_CHUNK));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

skewreg::Problem OutputFile::finish() {
  if (fd_ < 0) return failed(EBADF);
  if (error_ != 0) return failed(error_);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return failed(errno);
  if (!temporary_.empty()) {
    if (::rename(temporary_.c_str(), final_.c_str()) != 0) return failed(errno);
    unguard();
    temporary_.clear();
  }
  return {};
}

skewreg::Problem write_output(const std::string& path, std::string_view what,
                              std::string_view text) {
  OutputFile f(path, what);
  if (skewreg::Problem p = f.open()) return p;
  f.write(text);
  return f.finish();
}

}  // namespace batch
