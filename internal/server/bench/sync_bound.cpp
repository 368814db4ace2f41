// What the disk allows a durable intake, measured by the benchmarks of this
// directory in the same run as the servers (built by them with the system's
// compiler, not part of the daemon):
//
//   sync_bound docs DIR THREADS SECONDS SIZE
//       THREADS threads, each making new documents of SIZE bytes in DIR one
//       after another: create, write, fsync, close. The disk's bound for an
//       intake that syncs every document.
//   sync_bound chain DIR SECONDS SIZE LOG_PAGES
//       One thread making the daemon's own syncs of one intake one after
//       another: the document written to an unnamed file in the spool,
//       linked among the marks and into the spool, fsynced; the spool's and
//       the marks' directories fsynced; LOG_PAGES pages appended to a log
//       and fdatasynced; the mark removed. The bound of one connection.
//
// Both print "items/s p50-ms syncs-per-item".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

void WriteAll(int fd, const std::vector<char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) Fail("write");
        done += static_cast<size_t>(n);
    }
}

void Sync(int fd, const char* what) {
    if (::fsync(fd) != 0) Fail(what);
}

void SyncDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("open " + path);
    Sync(fd, "fsync directory");
    ::close(fd);
}

std::vector<char> Document(size_t size) {
    std::vector<char> bytes(size);
    unsigned state = 88172645u;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return bytes;
}

struct Tally {
    size_t items = 0;
    std::vector<double> ms;
};

void Print(const std::vector<Tally>& tallies, double seconds, double syncs_per_item) {
    std::vector<double> all;
    size_t items = 0;
    for (const auto& t : tallies) {
        items += t.items;
        all.insert(all.end(), t.ms.begin(), t.ms.end());
    }
    if (all.empty()) {
        std::fprintf(stderr, "no item finished\n");
        std::exit(1);
    }
    std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
    std::printf("%.1f %.3f %.2f\n", items / seconds, all[all.size() / 2], syncs_per_item);
}

int Docs(const std::string& dir, int threads, double seconds, size_t size) {
    const auto bytes = Document(size);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<Tally> tallies(threads);
    const auto start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (int k = 0; k < threads; ++k) {
            workers.emplace_back([&, k] {
                Tally& t = tallies[k];
                for (size_t n = 0; Clock::now() < end; ++n) {
                    const auto began = Clock::now();
                    const std::string name = dir + "/" + std::to_string(k) + "-" + std::to_string(n) + ".data";
                    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    if (fd < 0) Fail("open " + name);
                    WriteAll(fd, bytes);
                    Sync(fd, "fsync document");
                    ::close(fd);
                    t.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
                    ++t.items;
                }
            });
        }
    }
    Print(tallies, std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    return 0;
}

int Chain(const std::string& dir, double seconds, size_t size, int log_pages) {
    const auto bytes = Document(size);
    const std::string spool = dir + "/spool";
    const std::string marks = spool + "/.uploads";
    if (::mkdir(spool.c_str(), 0700) != 0 || ::mkdir(marks.c_str(), 0700) != 0) Fail("mkdir");
    int log = ::open((dir + "/queue.db-wal").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (log < 0) Fail("open log");
    // A log frame as the store's database writes it: a header and a page;
    // the log starts again from its beginning as a checkpointed one does.
    const std::vector<char> frame(24 + 4096, 'l');
    const off_t wrap = 10000 * static_cast<off_t>(frame.size());
    off_t log_end = 0;
    std::vector<Tally> tally(1);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    for (size_t n = 0; Clock::now() < end; ++n) {
        const auto began = Clock::now();
        char name[40];
        std::snprintf(name, sizeof name, "%032zx", n);
        const std::string mark = marks + "/" + name;
        int fd = ::open(spool.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) Fail("open unnamed document");
        WriteAll(fd, bytes);
        if (::linkat(fd, "", AT_FDCWD, mark.c_str(), AT_EMPTY_PATH) != 0) {
            // Without CAP_DAC_READ_SEARCH, through the descriptor's entry.
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, mark.c_str(), AT_SYMLINK_FOLLOW) != 0) Fail("link mark");
        }
        if (::link(mark.c_str(), (spool + "/" + name + ".data").c_str()) != 0) Fail("link document");
        Sync(fd, "fsync document");
        ::close(fd);
        SyncDirectory(spool);
        SyncDirectory(marks);
        for (int p = 0; p < log_pages; ++p) {
            if (::pwrite(log, frame.data(), frame.size(), log_end) != static_cast<ssize_t>(frame.size())) Fail("log");
            log_end = (log_end + static_cast<off_t>(frame.size())) % wrap;
        }
        if (::fdatasync(log) != 0) Fail("fdatasync log");
        ::unlink(mark.c_str());
        tally[0].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        ++tally[0].items;
    }
    ::close(log);
    Print(tally, std::chrono::duration<double>(Clock::now() - start).count(), 4.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "docs" && argc == 6) {
        if (::mkdir(argv[2], 0700) != 0) Fail(std::string("mkdir ") + argv[2]);
        return Docs(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::strtoul(argv[5], nullptr, 10));
    }
    if (mode == "chain" && argc == 6) {
        if (::mkdir(argv[2], 0700) != 0) Fail(std::string("mkdir ") + argv[2]);
        return Chain(argv[2], std::atof(argv[3]), std::strtoul(argv[4], nullptr, 10), std::atoi(argv[5]));
    }
    std::fprintf(stderr,
                 "usage: sync_bound docs DIR THREADS SECONDS SIZE\n"
                 "       sync_bound chain DIR SECONDS SIZE LOG_PAGES\n");
    return 2;
}
