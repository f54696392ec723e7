// The command bridge in the real window: an answer held while the page
// reloads reaches no command of the new page, not even the one that took
// the same number.

#include "support/social/backend_fakes.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace {

using namespace journey;
using wrenfold::testing::http::CapturedRequest;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

// The news service, whose answers to a search for "held-…" wait until the
// test lets that word go: "held-a" is then answered, any other fails.
class HeldNews {
  public:
    HeldNews() {
        server.handle("/api/posts", [this](const CapturedRequest& r) {
            const auto at = r.query.find("held-");
            if (at == std::string::npos) return Reply::status(404);
            const std::string word = r.query.substr(at, 6);
            std::unique_lock lock(mutex_);
            arrived_.insert(word);
            changed_.notify_all();
            changed_.wait(lock, [&] { return closing_ || released_.count(word) > 0; });
            answered_.insert(word);
            changed_.notify_all();
            // The held one's answer is a page of news; the others fail.
            if (word == "held-a") return Reply::json(wrenfold::testing::social::strapi_answer({}, 1, 1, 0));
            return Reply::status(404);
        });
    }
    ~HeldNews() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
    }
    bool arrived(const std::string& word) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return arrived_.count(word) > 0; });
    }
    bool answered(const std::string& word) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return answered_.count(word) > 0; });
    }
    void release(const std::string& word) {
        std::lock_guard lock(mutex_);
        released_.insert(word);
        changed_.notify_all();
    }

    ScriptedServer server;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> arrived_, released_, answered_;
    bool closing_ = false;
};

// Notes the number of every command the page sends from now on, and sends
// one news search for `word`, whose outcome goes to window.__news[word].
const std::string kNoteNumbers =
    "if (!window.__sent) { const ch = window.webkit.messageHandlers.wrenfold; const post = ch.postMessage.bind(ch);"
    "  window.__sent = []; window.__news = {};"
    "  ch.postMessage = (m) => { window.__sent.push(JSON.parse(m).id); return post(m); }; }"
    "window.__search = (word) => { window.__news[word] = 'waiting';"
    "  window.wrenfold.invoke('get_news', {page: 1, pageSize: 1, locale: 'en', search: word, categories: []})"
    "    .then(() => window.__news[word] = 'answered', (e) => window.__news[word] = 'failed ' + e.status);"
    "  return window.__sent[window.__sent.length - 1]; };";

class PageBridgeJourney : public WindowJourney {};

TEST_F(PageBridgeJourney, AnAnswerHeldOverAReloadSettlesNoCommandOfTheNewPage) {
    HeldNews news;
    open_window({{"backend_content", news.server.origin()}});
    // The first page's held command takes a number past those of the new
    // page's own start.
    const auto held = driver_->execute(kNoteNumbers +
                                       "for (let i = 0; i < 200; i++) window.wrenfold.invoke('has_launcher_start');"
                                       "return window.__search('held-a');");
    ASSERT_TRUE(held.is_integral()) << wrenfold::json::to_text(held);
    const std::string number = held.number_text();
    ASSERT_TRUE(news.arrived("held-a"));

    driver_->refresh();
    driver_->element(testid("nav-main"));
    // The new page takes the numbers up to the held one's with quick
    // commands, all in one go, then gives that number to its own search.
    const auto mine = driver_->execute(
        kNoteNumbers + "const held = " + number + "; window.wrenfold.invoke('has_launcher_start');"
        "if (window.__sent[window.__sent.length - 1] >= held) return 'the page is past ' + held;"
        "while (window.__sent[window.__sent.length - 1] < held - 1) window.wrenfold.invoke('has_launcher_start');"
        "return window.__search('held-b');");
    ASSERT_EQ(wrenfold::json::to_text(mine), number);
    // And one more search after it, which answers once the held one has.
    driver_->execute("return window.__search('held-c');");
    ASSERT_TRUE(news.arrived("held-b"));
    ASSERT_TRUE(news.arrived("held-c"));

    news.release("held-a");
    ASSERT_TRUE(news.answered("held-a"));
    news.release("held-c");
    ASSERT_TRUE(driver_->wait_until("return window.__news['held-c'] !== 'waiting';"));
    EXPECT_EQ(driver_->execute("return window.__news['held-b'];").as_string(), "waiting");
    news.release("held-b");
    ASSERT_TRUE(driver_->wait_until("return window.__news['held-b'] !== 'waiting';"));
    EXPECT_EQ(driver_->execute("return window.__news['held-b'].split(' ')[0];").as_string(), "failed");
}

}  // namespace
