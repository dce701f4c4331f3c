/*
 * Stores an installer in a folder private to the effective user and runs it detached from the
 * calling process. The order is create, write, seal, then launch, with read giving back the sealed
 * content in between. After the folder has been opened and checked, the file is reached through
 * the folder's descriptor, and the launch executes the sealed descriptor rather than a path.
 * Failures come back as text, and an empty text means success. An unsealed file is deleted with
 * its object, while a sealed one stays until a later create clears it away.
 */
#include "platform/UpdateSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace vantorell::hushwarden {

namespace {

// Marks the files that removeEarlierInstallers may delete, so create must start each name with it.
constexpr std::string_view kInstallerPrefix = "vantorell_hushwarden_update_";

std::string errnoText(int code) {
    return std::to_string(code);
}

// Closes a descriptor on scope exit unless released.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership without closing: the caller must close the returned descriptor or hand it
    // to another owner.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor before taking the new one; without an argument it just closes and
    // leaves the object empty.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    // Negative means nothing is held; 0 is a valid descriptor and is closed like the others.
    int fd_;
};

// Counts time spent suspended too. Whole seconds and the nanosecond rest are scaled separately: 12
// s and 345678901 ns give 12000 + 345 = 12345.
std::uint64_t millisecondsSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// Writable until seal succeeds, readable and launchable afterwards. It owns the folder descriptor
// as well, because reopening and deleting go by name within that folder.
class PosixInstallerFile : public InstallerFile {
  public:
    PosixInstallerFile(int dirFd, std::string name, std::string path, int writeFd)
        : dirFd_(dirFd), name_(std::move(name)), path_(std::move(path)), writeFd_(writeFd) {}

    ~PosixInstallerFile() override {
        // The members are destroyed after this body, so the folder descriptor is still open for
        // the removal.
        if (!sealed_) ::unlinkat(dirFd_.get(), name_.c_str(), 0);
    }

    const std::string& path() const override { return path_; }

    std::string write(const char* data, std::size_t size) override {
        while (size > 0) {
            // One call may take only part of the data: if 4096 of 10000 bytes are written, the
            // loop goes on with the remaining 5904. An interrupted call is simply repeated.
            const ssize_t n = ::write(writeFd_.get(), data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return "cannot write " + path_ + " (" + errnoText(errno) + ")";
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }

    std::string seal() override {
        // Owner read and execute only; then a read-only descriptor on the same file (checked by
        // device and inode, so a name swapped in between is noticed), and the writer closed: no
        // writable descriptor remains, which the launch from the descriptor also needs.
        struct stat written {};
        // These work on the descriptor, so they reach the file that was written even if its name
        // now points elsewhere. The fstat records its identity for the comparison below.
        if (::fsync(writeFd_.get()) != 0 || ::fchmod(writeFd_.get(), S_IRUSR | S_IXUSR) != 0 ||
            ::fstat(writeFd_.get(), &written) != 0) {
            return "cannot seal " + path_ + " (" + errnoText(errno) + ")";
        }
        // Until the checks pass, the new descriptor belongs to this local, which closes it on each
        // early return.
        Fd reader(::openat(dirFd_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (reader.get() < 0 || ::fstat(reader.get(), &opened) != 0) {
            return "cannot reopen " + path_ + " (" + errnoText(errno) + ")";
        }
        if (opened.st_dev != written.st_dev || opened.st_ino != written.st_ino) {
            return path_ + " was replaced while it was written";
        }
        writeFd_.reset();
        readFd_.reset(reader.release());
        sealed_ = true;
        return {};
    }

    long long read(char* data, std::size_t size) override {
        for (;;) {
            // Reads at a position kept here, so the descriptor's own offset stays at 0. The
            // duplicates made for the installer share that offset, and a script would otherwise
            // start being read where the last read stopped.
            const ssize_t n = ::pread(readFd_.get(), data, size, static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            // Moves on by what was actually read; at the end of the file n is 0 and the position
            // stays.
            offset_ += static_cast<std::uint64_t>(n);
            return n;
        }
    }

    int readFd() const { return readFd_.get(); }
    bool sealed() const { return sealed_; }

  private:
    // Stays open for the object's lifetime, so name_ is looked up in the checked folder even if
    // the folder's path changes.
    Fd dirFd_;
    std::string name_;
    std::string path_;
    Fd writeFd_;
    Fd readFd_;
    std::uint64_t offset_ = 0;
    // Set as the last step of seal. It decides both whether the destructor deletes the file and
    // whether launch accepts it.
    bool sealed_ = false;
};

class PosixInstallerLauncher : public InstallerLauncher {
  public:
    explicit PosixInstallerLauncher(std::string dir) : dir_(std::move(dir)) {}

    // Checks the folder, clears out earlier installers, then creates an empty file. On failure it
    // returns null and puts the reason in `error`. As the clearing goes by name prefix, a new
    // create also removes a file from an earlier create that is still in use.
    std::unique_ptr<InstallerFile> create(std::string& error) override {
        if (dir_.empty()) {
            error = "no download folder configured";
            return nullptr;
        }
        // An existing folder is fine here, since its type, owner and mode are checked below. Only
        // the last path component is created, so the parent must exist.
        if (::mkdir(dir_.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            error = "cannot create " + dir_ + " (" + errnoText(errno) + ")";
            return nullptr;
        }
        // O_NOFOLLOW refuses a symbolic link in the folder's place.
        Fd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (dirFd.get() < 0 || ::fstat(dirFd.get(), &info) != 0) {
            error = "download folder " + dir_ + " refused: not a folder (" + errnoText(errno) + ")";
            return nullptr;
        }
        // Only the owner's folder can be made private: another owner could change the mode back at
        // will.
        if (info.st_uid != ::geteuid()) {
            error = "download folder " + dir_ + " refused: owned by another user";
            return nullptr;
        }
        // Group and other bits must all be clear. Mode 0755 leaves 055 after the mask, so the
        // folder is set to 0700; 0700 leaves 0 and is not touched.
        if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(dirFd.get(), S_IRWXU) != 0) {
            error = "download folder " + dir_ + " refused: cannot make it private (" +
                    errnoText(errno) + ")";
            return nullptr;
        }
        removeEarlierInstallers(dirFd.get());

        // Process 4321 at 12345 ms after boot gives vantorell_hushwarden_update_4321_12345.run.
        const std::string name = std::string(kInstallerPrefix) + std::to_string(::getpid()) + "_" +
                                 std::to_string(millisecondsSinceBoot()) + ".run";
        const std::string path = dir_ + "/" + name;
        // O_EXCL makes an existing file of that name an error, so writing starts on a file that
        // this call made.
        const int fd = ::openat(dirFd.get(), name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
        if (fd < 0) {
            error = "cannot create " + path + " (" + errnoText(errno) + ")";
            return nullptr;
        }
        return std::make_unique<PosixInstallerFile>(dirFd.release(), name, path, fd);
    }

    // Starts the sealed file through two forks and returns once the exec has been reported on; it
    // does not wait for the installer to finish. The first child exits at once and is reaped here,
    // while the exec result arrives through a pipe.
    std::string launch(InstallerFile& base) override {
        auto* file = dynamic_cast<PosixInstallerFile*>(&base);
        if (file == nullptr || !file->sealed()) return "installer file is not sealed";

        // Everything the children need is built here: after fork in a threaded process only
        // async-signal-safe calls are allowed.
        std::string argv0 = file->path();
        // argv[0] is only the name the program sees; what runs is chosen by the descriptor. Both
        // arrays end in a null pointer, as exec requires.
        char* argv[] = {argv0.data(), nullptr};
        std::string pathVar = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        std::string langVar = "LANG=C.UTF-8";
        char* envp[] = {pathVar.data(), langVar.data(), nullptr};

        // Descriptors above this are closed in the child; computed here, as sysconf is not
        // async-signal-safe.
        const long openMax = ::sysconf(_SC_OPEN_MAX);
        // Caps the child's closing loop: a limit of 1024 gives 1024, while 1048576 or an unknown
        // limit (-1) gives 65536.
        const int lastFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

        // Close-on-exec on the write end is what turns a successful exec into an end of file for
        // the parent.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return "cannot start installer: pipe failed";
        Fd reportRead(report[0]);
        Fd reportWrite(report[1]);

        const pid_t child = ::fork();
        if (child < 0) return "cannot start installer: fork failed (" + errnoText(errno) + ")";
        if (child == 0) startDetached(file->readFd(), reportWrite.get(), lastFd, argv, envp);

        // The parent's copy of the write end must go first, or the read below would never see the
        // end of file.
        reportWrite.reset();
        int status = 0;
        // Reaps the first child so that it does not remain as a zombie; its status tells whether
        // setsid and the second fork worked.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // EOF: the exec succeeded (the pipe closed with it); a number: the exec's errno.
        int execErrno = 0;
        ssize_t n;
        do {
            n = ::read(reportRead.get(), &execErrno, sizeof execErrno);
        } while (n < 0 && errno == EINTR);
        // The child writes a whole int in one go, and a pipe does not split a write that small.
        if (n == static_cast<ssize_t>(sizeof execErrno)) {
            return "cannot start installer " + file->path() + ": " + std::strerror(execErrno);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return "cannot start installer " + file->path() + ": detaching failed";
        }
        return {};
    }

  private:
    // Runs in the forked child: a new session, then a grandchild that the service never waits
    // for runs the sealed file from its descriptor. Async-signal-safe calls only.
    [[noreturn]] static void startDetached(int exeFd, int reportFd, int lastFd, char* const argv[],
                                           char* const envp[]) {
        // Leaves the caller's session and controlling terminal, so signals sent to its process
        // group no longer reach the installer.
        if (::setsid() < 0) ::_exit(1);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) ::_exit(1);
        // The first child's exit releases the parent's waitpid and leaves the grandchild to be
        // adopted by another process.
        if (grandchild > 0) ::_exit(0);

        // Out of the way of 0..3 first, then the standard streams on /dev/null and the file as
        // descriptor 3 without close-on-exec: a script's interpreter reads it as /dev/fd/3.
        const int exe = ::fcntl(exeFd, F_DUPFD, 100);
        // Unlike the copy of the file, this one keeps close-on-exec, as it must vanish when the
        // exec succeeds.
        const int rep = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 101);
        if (exe < 0 || rep < 0) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) ::_exit(127);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::dup2(exe, 3) < 0) ::_exit(127);
        // Closes what was inherited, including the high copy of the file, which is no longer
        // needed once descriptor 3 exists. The report pipe is spared so that an exec error can
        // still be sent.
        for (int fd = 4; fd < lastFd; ++fd) {
            if (fd != rep) ::close(fd);
        }
        // Keeps the installer from holding the caller's working directory in use.
        if (::chdir("/") != 0) ::_exit(127);
        ::fexecve(3, argv, envp);
        // Reached only when the exec failed; errno is saved before the write can change it.
        const int code = errno;
        ssize_t ignored = ::write(rep, &code, sizeof code);
        (void)ignored;
        ::_exit(127);
    }

    // Earlier runs' installers; anything else in the folder stays.
    static void removeEarlierInstallers(int dirFd) {
        // closedir also closes the descriptor it was given, so it gets a duplicate; the caller
        // still needs the original to create the new file.
        const int listFd = ::dup(dirFd);
        if (listFd < 0) return;
        DIR* dir = ::fdopendir(listFd);
        if (dir == nullptr) {
            ::close(listFd);
            return;
        }
        // The names are collected first and deleted after the listing, as removing entries during
        // readdir can affect what it returns.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            // substr shortens itself for names below the prefix length, so these just compare
            // unequal.
            if (name.substr(0, kInstallerPrefix.size()) == kInstallerPrefix) {
                names.emplace_back(name);
            }
        }
        ::closedir(dir);
        for (const std::string& name : names) ::unlinkat(dirFd, name.c_str(), 0);
    }

    std::string dir_;
};

}  // namespace

// There is no transport on this platform: callers get null and must check for it.
std::shared_ptr<UpdateTransport> makeSystemUpdateTransport() {
    return nullptr;
}

// The folder is not touched here; an empty or unusable path is reported by create.
std::shared_ptr<InstallerLauncher> makeSystemInstallerLauncher(const std::string& downloadDir) {
    return std::make_shared<PosixInstallerLauncher>(downloadDir);
}

}  // namespace vantorell::hushwarden
