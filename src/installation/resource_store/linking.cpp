#include "installation/resource_store/linking.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "installation/resource_store/placement.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/beneath.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::resource_store {

namespace fs = std::filesystem;

StoreContext StoreContext::over(std::shared_ptr<Store> store) {
    return StoreContext{std::move(store), &probe_linkable,
                        [](const fs::path& blob, const fs::path& destination) { link_blob(blob, destination); }};
}

bool StoreContext::is_linkable(const fs::path& dir) const {
    const fs::path key = component_form(dir);
    {
        const auto linkable = store->linkable.lock();
        if (auto it = linkable->find(key); it != linkable->end()) return it->second;
    }
    const bool answer = probe(store->root, dir);
    (*store->linkable.lock())[key] = answer;
    return answer;
}

std::optional<StoreContext> context_for_dir(const fs::path& dir) {
    return context_for_dir(dir, primary_store_root());
}

std::optional<StoreContext> context_for_dir(const fs::path& dir, const fs::path& primary) {
    const auto roots = known_store_roots(primary);
    for (const auto& root : roots) {
        auto store = opened_store(root);
        if (!store) continue;
        auto context = StoreContext::over(std::move(store));
        if (context.is_linkable(dir)) return context;
    }
    const fs::path parent = dir.parent_path();
    if (!dir.has_parent_path() || parent == dir || !parent.has_parent_path() || parent.parent_path() == parent)
        return std::nullopt;
    const fs::path candidate = parent.parent_path() / ".wrenfold-store";
    const fs::path candidate_key = component_form(candidate);
    bool known = false;
    for (const auto& root : roots) known = known || component_form(root) == candidate_key;
    if (!known && !register_store_root(candidate)) return std::nullopt;
    auto store = opened_store(candidate);
    if (!store) return std::nullopt;
    auto context = StoreContext::over(std::move(store));
    if (context.is_linkable(dir)) return context;
    return std::nullopt;
}

namespace {

// What a look-up's answer depends on besides the probe, whose answers the
// store keeps: the registry file as it stands (an atomic save renames a new
// file over it) and the primary root.
struct RegistryState {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    fs::path primary;

    static RegistryState now(const fs::path& primary) {
        RegistryState s;
        struct stat st{};
        if (::stat(StoreRegistry::get_file_path().c_str(), &st) == 0) {
            s.present = true;
            s.dev = st.st_dev;
            s.ino = st.st_ino;
            s.size = st.st_size;
            s.mtime = st.st_mtim;
            s.ctime = st.st_ctim;
        }
        s.primary = primary;
        return s;
    }
    bool operator==(const RegistryState& o) const {
        const auto same = [](const struct timespec& a, const struct timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return present == o.present && dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) &&
               same(ctime, o.ctime) && primary == o.primary;
    }
};

bool is_folder(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct StoreLookup::Answers {
    struct Answer {
        RegistryState registry;
        std::optional<StoreContext> context;
    };
    std::mutex mutex;
    std::map<fs::path, Answer> by_dir;
};

StoreLookup::StoreLookup()
    : answers_(std::make_unique<Answers>()), linking_(linking_enabled()), primary_(primary_store_root()) {}
StoreLookup::~StoreLookup() = default;

std::optional<StoreContext> StoreLookup::context_for_dir(const fs::path& dir) {
    if (held_.load(std::memory_order_acquire)) {
        std::lock_guard lock(answers_->mutex);
        if (auto it = answers_->by_dir.find(dir); it != answers_->by_dir.end()) return it->second.context;
    }
    // Taken before the look-up: a root it registers makes the next call ask again, once.
    RegistryState registry = RegistryState::now(primary_);
    {
        std::lock_guard lock(answers_->mutex);
        if (auto it = answers_->by_dir.find(dir); it != answers_->by_dir.end() && it->second.registry == registry) {
            const auto& context = it->second.context;
            if (!context || is_folder(context->store->root)) return context;
        }
    }
    auto context = resource_store::context_for_dir(dir, primary_);
    std::lock_guard lock(answers_->mutex);
    answers_->by_dir.insert_or_assign(dir, Answers::Answer{std::move(registry), context});
    return context;
}

bool probe_linkable(const fs::path& root, const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return false;
    fs::path existing = dir;
    while (!fs::is_directory(existing, ec)) {
        if (!existing.has_parent_path() || existing.parent_path() == existing) return false;
        existing = existing.parent_path();
    }
    const std::string name = paths::unique_temp_name(".wf-link-probe-");
    const fs::path source = root / name;
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    const fs::path target = existing / name;
    const bool linked = ::link(source.c_str(), target.c_str()) == 0;
    if (linked) ::unlink(target.c_str());
    ::unlink(source.c_str());
    return linked;
}

namespace {

// What the link thread and the waiting caller share.
struct LinkOutcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int error = 0;
};

struct LinkJob {
    std::shared_ptr<LinkOutcome> outcome;
    fs::path blob;
    fs::path temp;
    HardLink hard_link;
};

int call_link(const LinkJob& job) noexcept {
    try {
        return job.hard_link(job.blob, job.temp);
    } catch (...) {
        return -1;
    }
}

// Runs the job's link; `returning` is called once the link call is back,
// before the waiting caller learns of it.
template <class F>
void run_link(LinkJob& job, F&& returning) {
    LinkOutcome& outcome = *job.outcome;
    bool skipped = false;
    {
        std::lock_guard lock(outcome.mutex);
        // A caller that gave up before the link began gets no link made.
        skipped = outcome.abandoned;
    }
    const int error = skipped ? -1 : call_link(job);
    returning();
    if (skipped) return;
    std::lock_guard lock(outcome.mutex);
    outcome.done = true;
    outcome.error = error;
    // A link that completes after the caller gave up is not left behind.
    if (outcome.abandoned && error == 0) ::unlink(job.temp.c_str());
    outcome.cv.notify_all();
}

// The threads the links run on. A thread back from a link waits for the next
// one, so that a run of links costs no thread each; a link that finds no
// thread free (all busy, or stuck in links that hang) starts one. Threads
// beyond kKeptFree end when there is nothing to do.
class LinkThreads {
  public:
    void submit(LinkJob job) {
        std::lock_guard lock(mutex_);
        if (free_ > queue_.size()) {
            queue_.push_back(std::move(job));
            cv_.notify_one();
            return;
        }
        std::thread([this, job = std::move(job)]() mutable { serve(std::move(job)); }).detach();
    }

  private:
    static constexpr std::size_t kKeptFree = 4;

    void serve(LinkJob job) {
        for (;;) {
            // Counted free before its caller is told, so that the caller's
            // next link finds this thread.
            run_link(job, [this] {
                std::lock_guard lock(mutex_);
                ++free_;
            });
            job = {};
            std::unique_lock lock(mutex_);
            while (queue_.empty()) {
                if (free_ > kKeptFree) {
                    --free_;
                    return;
                }
                cv_.wait(lock);
            }
            --free_;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<LinkJob> queue_;
    // Threads waiting for a link or on their way to wait.
    std::size_t free_ = 0;
};

// Never destroyed: detached threads wait on it until the process ends.
LinkThreads& link_threads() {
    static LinkThreads* const threads = new LinkThreads();
    return *threads;
}

int system_hard_link(const fs::path& target, const fs::path& name) {
    return ::link(target.c_str(), name.c_str()) == 0 ? 0 : errno;
}

void make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw IoError(ec, fmt::format("{}: {}", text::display(folder), text::os_error(ec)));
}

// Puts the link `temp` over `destination` by one rename.
void rename_link_over(const fs::path& temp, const fs::path& destination) {
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw_os_error(err, destination);
    }
    // When the destination already was this blob, rename() leaves both names.
    struct stat st{};
    if (::lstat(temp.c_str(), &st) == 0) ::unlink(temp.c_str());
}

}  // namespace

void link_blob(const fs::path& blob, const fs::path& destination) {
    link_blob(blob, destination, &system_hard_link);
}

void link_blob(const fs::path& blob, const fs::path& destination, HardLink hard_link) {
    if (!destination.has_parent_path()) throw_invalid_input("destination has no parent");
    const fs::path parent = destination.parent_path();
    make_folder(parent);
    // A fresh name that link() refuses to reuse: nothing here ever removes a
    // file that another link thread may still be making.
    const fs::path temp = parent / paths::unique_temp_name(".wf-link-");

    auto outcome = std::make_shared<LinkOutcome>();
    link_threads().submit(LinkJob{outcome, blob, temp, std::move(hard_link)});

    {
        std::unique_lock lock(outcome->mutex);
        if (!outcome->cv.wait_for(lock, kLinkTimeout, [&] { return outcome->done; })) {
            outcome->abandoned = true;
            throw IoError(std::make_error_code(std::errc::timed_out), "hard_link timed out");
        }
        if (outcome->error > 0) throw_os_error(outcome->error);
        if (outcome->error != 0) throw IoError(std::make_error_code(std::errc::io_error), "hard_link failed");
    }
    rename_link_over(temp, destination);
}

void link_here(const fs::path& blob, const fs::path& destination) {
    if (!destination.has_parent_path()) throw_invalid_input("destination has no parent");
    // Where nothing has the name yet (a fresh install), the link is the one call.
    if (::link(blob.c_str(), destination.c_str()) == 0) return;
    if (errno == ENOENT) {
        // The folder is made only once it is found missing; a blob that is gone fails again below.
        make_folder(destination.parent_path());
        if (::link(blob.c_str(), destination.c_str()) == 0) return;
    }
    if (errno != EEXIST) throw_os_error(errno, destination);
    // A file is there: replaced by one rename, never left half-way.
    const fs::path temp = destination.parent_path() / paths::unique_temp_name(".wf-link-");
    if (::link(blob.c_str(), temp.c_str()) != 0) throw_os_error(errno, destination);
    rename_link_over(temp, destination);
}

void link_here_below(const paths::FolderBelow& below, const fs::path& blob, const fs::path& destination) {
    if (!destination.has_parent_path() || !destination.has_filename())
        throw_invalid_input("destination has no parent");
    const int folder = below.open(true);
    // A link on the way, whatever the kernel calls it, is refused as a link.
    if (folder < 0) throw_os_error(folder == -ENOTDIR || folder == -EXDEV ? ELOOP : -folder, destination);
    const std::string name = destination.filename().string();
    int code = 0;
    if (::linkat(AT_FDCWD, blob.c_str(), folder, name.c_str(), 0) != 0) {
        code = errno;
        if (code == EEXIST) {
            // A file is there: replaced by one rename, never left half-way.
            const std::string temp = paths::unique_temp_name(".wf-link-");
            code = ::linkat(AT_FDCWD, blob.c_str(), folder, temp.c_str(), 0) == 0 &&
                           ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0
                       ? 0
                       : errno;
            // When the name already was this blob, renameat() leaves both names.
            ::unlinkat(folder, temp.c_str(), 0);
        }
    }
    ::close(folder);
    if (code != 0) throw_os_error(code, destination);
}

bool is_link_temporary(std::string_view name) {
    constexpr std::string_view stem = ".wf-link-";
    constexpr std::string_view probe = "probe-";
    if (!name.starts_with(stem)) return false;
    name.remove_prefix(stem.size());
    if (name.starts_with(probe)) name.remove_prefix(probe.size());
    return !name.empty() && name.find_first_not_of("0123456789-") == std::string_view::npos;
}

bool linking_enabled() {
    auto settings = config::common_config::COMMON_CONFIG->lock();
    return settings->link_resources;
}

}  // namespace wrenfold::installation::resource_store
