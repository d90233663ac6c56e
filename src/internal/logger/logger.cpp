#include "internal/logger/logger.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/clock.h"

namespace nyx::logger {
namespace {

namespace fs = std::filesystem;

// The standard logger: one destination, a prefix and the header flags, all under one lock, and
// one write call per line so lines from many threads never interleave.
class StandardLogger {
 public:
  void Configure(std::FILE* file, bool tee_stdout, int flags) {
    std::lock_guard lock(mu_);
    if (file_ != nullptr && file_ != file) std::fclose(file_);
    file_ = file;
    tee_stdout_ = tee_stdout;
    flags_ = flags;
  }

  void Output(const SourceLocation& loc, std::string_view message) {
    const Time::Civil now = RealClock().WallNow().Local();
    std::lock_guard lock(mu_);
    std::string line = FormatHeader(flags_, now.year, now.month, now.day, now.hour, now.minute,
                                    now.second, loc);
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::FILE* dest = file_ != nullptr ? file_ : stderr;
    // A failed write to the file ends the write: standard output does not get that line.
    if (std::fwrite(line.data(), 1, line.size(), dest) != line.size()) return;
    std::fflush(dest);
    if (tee_stdout_) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;  // null: standard error
  bool tee_stdout_ = false;
  int flags_ = kStdFlags;
};

StandardLogger& Standard() {
  // Never destroyed: lines may still be written while the process exits.
  static StandardLogger* logger = new StandardLogger();
  return *logger;
}

// Creates dir and its missing parents with permission bits 0755.
std::error_code CreateDirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto perr = CreateDirs(dir.parent_path())) return perr;
  }
  if (!fs::create_directory(dir, ec) && ec) return ec;
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  return {};
}

void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string FormatHeader(int flags, int year, int month, int day, int hour, int minute, int second,
                         const SourceLocation& loc) {
  std::string out;
  if (flags & kFlagDate) {
    out += Sprintf("%04d/", year);
    AppendTwo(out, month);
    out.push_back('/');
    AppendTwo(out, day);
    out.push_back(' ');
  }
  if (flags & kFlagTime) {
    AppendTwo(out, hour);
    out.push_back(':');
    AppendTwo(out, minute);
    out.push_back(':');
    AppendTwo(out, second);
    out.push_back(' ');
  }
  if (flags & kFlagShortFile) {
    out += loc.base_name();
    out.push_back(':');
    out += std::to_string(loc.line);
    out += ": ";
  }
  return out;
}

nyx::Error Setup(std::string_view log_dir, bool dev_mode) {
  const fs::path dir{std::string(log_dir)};
  std::error_code ec;
  const bool dir_exists = fs::exists(dir, ec);
  // Look-up errors other than "does not exist" are ignored and set-up goes on.
  if (!dir_exists && !ec) {
    if (auto cerr = CreateDirs(dir)) {
      return Errorf("log dizini oluşturulamadı: %w", Error::New(cerr.message()));
    }
  }

  const fs::path log_path = dir / std::string(kLogFileName);
  fs::path backup_path = log_path;
  backup_path += ".bak";
  const auto size = fs::file_size(log_path, ec);
  if (!ec && size > static_cast<uintmax_t>(MaxLogSize)) {
    fs::remove(backup_path, ec);
    fs::rename(log_path, backup_path, ec);
  }

  // Binary: the lines end in "\n" on every system.
  std::FILE* file = std::fopen(log_path.string().c_str(), "ab");
  if (file == nullptr) {
    const std::error_code open_ec(errno, std::generic_category());
    return Errorf("log dosyası açılamadı: %w",
                  Error::New(Sprintf("open %s: %s", log_path.string(), open_ec.message())));
  }
  std::setvbuf(file, nullptr, _IONBF, 0);

  if (dev_mode) {
    std::fputs("⚠️  Geliştirici Modu Aktif: Loglar ekrana basılıyor.\n", stdout);
    std::fflush(stdout);
  }
  Standard().Configure(file, dev_mode, kFlagDate | kFlagTime | kFlagShortFile);
  return {};
}

void Close() { Standard().Configure(nullptr, false, kStdFlags); }

void Output(const SourceLocation& loc, std::string_view message) { Standard().Output(loc, message); }

const Logf& Std() {
  static const Logf* logf = new Logf(
      [](const SourceLocation& loc, std::string_view message) { Standard().Output(loc, message); });
  return *logf;
}

void InfoLine(std::string message) { Output(SourceLocation::current(), message); }

void ErrorLine(std::string message) { Output(SourceLocation::current(), message); }

const Logf& InfoLogf() {
  // The caller's site is dropped: like Info, the line names the log module's own.
  static const Logf* logf = new Logf(
      [](const SourceLocation&, std::string_view message) { InfoLine(std::string("[INFO] ").append(message)); });
  return *logf;
}

const Logf& ErrorLogf() {
  static const Logf* logf = new Logf(
      [](const SourceLocation&, std::string_view message) { ErrorLine(std::string("[ERROR] ").append(message)); });
  return *logf;
}

}  // namespace nyx::logger
