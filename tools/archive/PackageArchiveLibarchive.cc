// PackageArchive.h on a host with libarchive: its 7-Zip writer packs the
// folder, its 7-Zip reader lists an existing archive for the unchanged
// check. LZMA2 rather than the writer's default LZMA: driver folders carry
// much that is already compressed (cabinets, signed catalogs, packed
// installers), which LZMA2 stores as it is in place of growing it, and it is
// what 7-Zip itself writes, so every 7-Zip reader of the last decade opens it.
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/FilePath.h"
#include "tools/archive/PackageArchive.h"

namespace catalog {
namespace {

// Files are read, and archives copied, in pieces of this size.
constexpr size_t kPiece = size_t{1} << 20;
// libarchive reads an archive, and hands the bytes of one it writes to
// WriteToSink, in blocks of this size.
constexpr int kBlock = 64 * 1024;

// One file as the archive lists it: its name relative to the folder ('/'
// separators, UTF-8), size and modification time, the time cut to the
// 100 ns the format keeps, so that a file and its entry compare equal.
struct Entry {
  std::string name;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  long mtimeNsec = 0;  // a multiple of 100

  friend bool operator==(const Entry&, const Entry&) = default;
  friend bool operator<(const Entry& a, const Entry& b) { return a.name < b.name; }
};

long To100ns(long nsec) { return nsec / 100 * 100; }

// Freeing an archive not yet closed closes it first: that is what releases
// the writer's buffers (marking it failed would skip the close and leak
// them), so Compress stops its output before an abandoned archive goes.
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using WriteArchive = std::unique_ptr<archive, WriteFree>;
using ReadArchive = std::unique_ptr<archive, ReadFree>;
using ArchiveEntry = std::unique_ptr<archive_entry, EntryFree>;

// libarchive converts names between UTF-8, the locale's multibyte text and
// the format's UTF-16 through the thread's locale: under the "C" locale it
// would write a non-ASCII name as an empty one. The calling thread (and only
// it) is in C.UTF-8 while the guard lives.
class Utf8Locale {
 public:
  Utf8Locale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (locale_ == locale_t{}) throw idx::PosixError("packing archives needs the C.UTF-8 locale", errno);
    previous_ = ::uselocale(locale_);
  }
  ~Utf8Locale() {
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = locale_t{};
};

[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path,
                                 const std::string& reason) {
  const std::string message = what + " \"" + idx::FullPath(path) + "\". " + reason;
  throw idx::FileError(message, message);
}

// The regular files under `folder`, sorted by name.
std::vector<Entry> ListFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    ThrowFileError("Cannot open folder", folder, idx::SystemReason(errno));
  if (!S_ISDIR(st.st_mode)) ThrowFileError("Cannot open folder", folder, "Not a folder");
  const fs::path root(folder);
  // The iterator names each file as `root` joined with the rest.
  std::string prefix = root.native();
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::vector<Entry> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string& path = it->path().native();
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      ThrowFileError("Cannot open file", path, idx::SystemReason(errno));
    }
    if (!S_ISREG(file.st_mode) || path.compare(0, prefix.size(), prefix) != 0) continue;
    files.push_back({path.substr(prefix.size()), static_cast<int64_t>(file.st_size),
                     static_cast<int64_t>(file.st_mtim.tv_sec), To100ns(file.st_mtim.tv_nsec)});
  }
  if (ec) ThrowFileError("Cannot open folder", folder, idx::SystemReason(ec.value()));
  std::sort(files.begin(), files.end());
  return files;
}

// The entries of the 7-Zip archive at `path`, sorted by name; nothing when
// there is no regular file there (a FIFO's open would wait for a writer), it
// cannot be read as 7-Zip, or it holds an entry other than a regular file
// with a name, size and time (it is rewritten then). Only the archive's
// header is read, not its data.
std::optional<std::vector<Entry>> ListArchive(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ReadArchive a(archive_read_new());
  if (!a || archive_read_support_format_7zip(a.get()) != ARCHIVE_OK ||
      archive_read_open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK) {
    return std::nullopt;
  }
  std::vector<Entry> entries;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK || archive_entry_filetype(e) != AE_IFREG || !archive_entry_size_is_set(e) ||
        !archive_entry_mtime_is_set(e)) {
      return std::nullopt;
    }
    const char* name = archive_entry_pathname_utf8(e);
    if (name == nullptr || *name == '\0') return std::nullopt;
    entries.push_back({name, archive_entry_size(e), static_cast<int64_t>(archive_entry_mtime(e)),
                       To100ns(archive_entry_mtime_nsec(e))});
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Writes all `n` bytes at `buf` to `fd`; false with errno set when a write
// fails.
bool WriteAll(idx::Env& env, int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t written = env.Write(fd, p, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    p += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// The temporary file one archive is written to, beside it. Removed when it
// goes before Commit.
class TempFile {
 public:
  TempFile(const std::string& archivePath, idx::Env& env) : archive_(archivePath), env_(env) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(archive_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) throw Failure(idx::SystemReason(ec.value()));
    for (;;) {
      path_ = archive_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
      fd_ = idx::UniqueFd(env_.Open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | idx::kOpenNoInherit, 0644));
      if (fd_.Valid()) break;
      if (errno != EEXIST) throw Failure(idx::SystemReason(errno));
    }
  }
  ~TempFile() {
    if (committed_) return;
    fd_.Reset();
    env_.Unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Fd() const { return fd_.Get(); }
  idx::Env& env() const { return env_; }

  // Syncs the file, gives it the archive's name and syncs the folder, so
  // that the new archive survives a crash once this returns.
  void Commit() {
    if (::fsync(fd_.Get()) != 0 || fd_.Close() != 0 || ::rename(path_.c_str(), archive_.c_str()) != 0) {
      throw Failure(idx::SystemReason(errno));
    }
    committed_ = true;
    std::string folder = std::filesystem::path(archive_).parent_path().native();
    if (folder.empty()) folder = ".";
    idx::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid() || ::fsync(dir.Get()) != 0) throw Failure(idx::SystemReason(errno));
  }

  // The error for the archive that could not be written, which it names.
  idx::FileError Failure(const std::string& reason) const {
    const std::string message = "Cannot write archive \"" + idx::FullPath(archive_) + "\". " + reason;
    return idx::FileError(message, message);
  }

 private:
  std::string archive_;
  idx::Env& env_;
  std::string path_;
  idx::UniqueFd fd_;
  bool committed_ = false;
};

// Where libarchive's writer sends the archive's bytes: the temporary file,
// through the Env. `error` keeps the errno of a failed write; an abandoned
// sink takes no more bytes.
struct Sink {
  TempFile* out;
  int error = 0;
  bool abandoned = false;
};

la_ssize_t WriteToSink(archive* a, void* data, const void* buf, size_t n) {
  auto* sink = static_cast<Sink*>(data);
  if (sink->abandoned) {
    archive_set_error(a, ECANCELED, "abandoned");
    return -1;
  }
  if (WriteAll(sink->out->env(), sink->out->Fd(), buf, n)) return static_cast<la_ssize_t>(n);
  sink->error = errno;
  archive_set_error(a, sink->error, "%s", idx::SystemReason(sink->error).c_str());
  return -1;
}

// The error for a failed libarchive call on the archive being written.
idx::FileError WriteFailure(archive* a, const Sink& sink) {
  if (sink.error != 0) return sink.out->Failure(idx::SystemReason(sink.error));
  if (const char* text = archive_error_string(a)) return sink.out->Failure(text);
  const int err = archive_errno(a);
  return sink.out->Failure(err != 0 ? idx::SystemReason(err) : "The archive writer failed");
}

// Adds the file `entry` of `folder` to `a`, read in pieces through `piece`.
void AddFile(archive* a, const Sink& sink, const std::string& folder, const Entry& entry,
             std::vector<char>& piece) {
  idx::Env& env = sink.out->env();
  const std::string path = folder + "/" + entry.name;
  idx::UniqueFd fd(env.Open(path.c_str(), O_RDONLY | O_NOFOLLOW | idx::kOpenNoWait | idx::kOpenNoInherit));
  if (!fd.Valid()) idx::ThrowCannotOpen(idx::FullPath(path), errno);
  struct stat st {};
  if (env.Fstat(fd.Get(), &st) != 0) ThrowFileError("Cannot read file", path, idx::SystemReason(errno));
  if (!S_ISREG(st.st_mode)) idx::ThrowCannotOpen(idx::FullPath(path), "Not a regular file");
  idx::AdviseSequentialRead(fd.Get());

  ArchiveEntry e(archive_entry_new());
  if (!e) throw sink.out->Failure("Out of memory");
  if (archive_entry_update_pathname_utf8(e.get(), entry.name.c_str()) == 0) {
    ThrowFileError("Cannot pack file", path, "Its name is not valid UTF-8");
  }
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), st.st_mode & 0777);
  archive_entry_set_size(e.get(), st.st_size);
  archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) throw WriteFailure(a, sink);

  int64_t total = 0;
  for (;;) {
    const ssize_t n = env.Read(fd.Get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowFileError("Cannot read file", path, idx::SystemReason(errno));
    if (n == 0) break;
    total += n;
    if (total > st.st_size) break;
    for (size_t done = 0; done < static_cast<size_t>(n);) {
      const la_ssize_t taken = archive_write_data(a, piece.data() + done, static_cast<size_t>(n) - done);
      if (taken <= 0) throw WriteFailure(a, sink);
      done += static_cast<size_t>(taken);
    }
  }
  if (total != st.st_size) ThrowFileError("Cannot read file", path, "It changed while it was packed");
}

// Compresses `files` of `folder` into `out`.
void Compress(const std::string& folder, const std::vector<Entry>& files, TempFile& out,
              std::vector<char>& piece) {
  Sink sink{&out};
  WriteArchive a(archive_write_new());
  if (!a) throw out.Failure("Out of memory");
  try {
    // One byte in the last block: the archive ends where its data does,
    // without padding.
    if (archive_write_set_format_7zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_format_option(a.get(), "7zip", "compression", "lzma2") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a.get(), kBlock) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open2(a.get(), &sink, nullptr, WriteToSink, nullptr, nullptr) != ARCHIVE_OK) {
      throw WriteFailure(a.get(), sink);
    }
    for (const Entry& entry : files) AddFile(a.get(), sink, folder, entry, piece);
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw WriteFailure(a.get(), sink);
  } catch (...) {
    // Freeing `a` closes it: its end goes nowhere, not into the temporary
    // file that is about to be removed.
    sink.abandoned = true;
    throw;
  }
}

// Copies the archive at `from` into `out`, in pieces.
void Copy(const std::string& from, TempFile& out, std::vector<char>& piece) {
  idx::Env& env = out.env();
  const auto readFailure = [&](int err) {
    return out.Failure("Cannot read \"" + idx::FullPath(from) + "\": " + idx::SystemReason(err));
  };
  idx::UniqueFd in(env.Open(from.c_str(), O_RDONLY | idx::kOpenNoWait | idx::kOpenNoInherit));
  if (!in.Valid()) throw readFailure(errno);
  idx::AdviseSequentialRead(in.Get());
  for (;;) {
    const ssize_t n = env.Read(in.Get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw readFailure(errno);
    if (n == 0) break;
    if (!WriteAll(env, out.Fd(), piece.data(), static_cast<size_t>(n))) {
      throw out.Failure(idx::SystemReason(errno));
    }
  }
}

}  // namespace

std::vector<PackOutcome> PackFolder(const std::string& folder, const std::vector<std::string>& archives,
                                    idx::Env& env) {
  Utf8Locale utf8;
  const std::vector<Entry> files = ListFolder(folder);
  std::vector<PackOutcome> outcomes;
  // The archive in place that the others copy: an unchanged one, else the
  // first one written.
  const std::string* source = nullptr;
  for (const std::string& path : archives) {
    const bool unchanged = ListArchive(path) == files;
    outcomes.push_back(unchanged ? PackOutcome::kUnchanged : PackOutcome::kWritten);
    if (unchanged && source == nullptr) source = &path;
  }
  std::vector<char> piece(kPiece);
  for (size_t i = 0; i < archives.size(); ++i) {
    if (outcomes[i] == PackOutcome::kUnchanged) continue;
    TempFile out(archives[i], env);
    if (source != nullptr) {
      Copy(*source, out, piece);
    } else {
      Compress(folder, files, out, piece);
    }
    out.Commit();
    if (source == nullptr) source = &archives[i];
  }
  return outcomes;
}

bool CanPackArchives() { return true; }

}  // namespace catalog
