/*
 * Plays the social API from state in memory, so that a like, follow, comment or deletion shows in
 * later answers. Adding a profile, post or comment registers its exact paths on the fake backend;
 * the handlers all call answer, which works out the viewer, refuses writes without a sign-in and
 * passes the request on by its path. The tests' own calls work on the same state, so both sides
 * take mutex_. A post made over HTTP goes through add_post while answer holds that lock, so mutex_
 * has to let one thread lock it again.
 */
#include "support/social/social_network.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/json/codec.hpp"
#include "platform/json/value.hpp"
#include "support/http/query_pairs.hpp"

namespace wrenfold::testing::social {

namespace {

// Gives a quoted and escaped JSON string, which is why the format strings below put no quotes
// around text fields.
std::string q(const std::string& s) {
    return json::to_text(s);
}

// The first pair with the key wins. An absent key reads the same as an empty value, and posts()
// takes both as "no filter".
std::string param(const CapturedRequest& r, const std::string& key) {
    for (const auto& [k, v] : http::query_pairs(r.query))
        if (k == key) return v;
    return {};
}

// A member of the request's JSON object body, as text; empty when absent.
std::string body_string(const CapturedRequest& r, std::string_view key) {
    // A body that does not parse counts as one without the member, so callers that need a text
    // answer 400 instead of letting the exception leave the handler.
    try {
        const auto v = json::parse(r.body);
        if (const auto* m = v.find(key); m && m->is_string()) return m->as_string();
    } catch (const std::exception&) {
    }
    return {};
}

// Items that are not strings are dropped: ["a",1,"b"] gives a and b. An empty result makes
// report() answer 400, while posts() accepts a post without tags.
std::vector<std::string> body_strings(const CapturedRequest& r, std::string_view key) {
    std::vector<std::string> out;
    try {
        const auto v = json::parse(r.body);
        if (const auto* m = v.find(key); m && m->is_array())
            for (const auto& i : m->items())
                if (i.is_string()) out.push_back(i.as_string());
    } catch (const std::exception&) {
    }
    return out;
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, which a UTF-8 byte can be
    // where char is signed; hence the cast through unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Reply no_content() {
    return Reply::status(204);
}

// The items must be JSON texts already. An empty list gives an empty text, which the callers'
// brackets turn into [].
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

}  // namespace

SocialNetwork::SocialNetwork(BackendFakes& fakes, std::string me) : fakes_(fakes), me_(std::move(me)) {
    // Creates the signed-in user's profile up front, so its routes exist and "me/profile" has
    // something to show before any post is added.
    profile_of(me_).display_name = me_;
    // Only the fixed paths are registered here; those with an id or nickname follow when the thing
    // they name is created.
    for (const char* path : {"posts", "posts/trending", "tags/trending", "me/profile", "me/bookmarks", "profiles",
                             "suggested-profiles"})
        route(path);
}

// The handler keeps its own copy of `path`, and answer() dispatches on that, not on the path in
// the request. It also holds `this`, so the network has to live as long as the backend may still
// call it.
void SocialNetwork::route(const std::string& path) {
    fakes_.backend.handle(std::string(kSocialPrefix) + path,
                          [this, path](const CapturedRequest& r) { return answer(r, path); });
}

// Each call moves the clock on by a minute: a clock_ of 61 gives 09:01. The hour wraps, 719 giving
// 19:59 and 720 giving 08:00 again, so the lists take their order from the position in posts_ and
// not from these times.
std::string SocialNetwork::next_time() {
    ++clock_;
    return fmt::format("2024-05-01T{:02}:{:02}:00Z", 8 + clock_ / 60 % 12, clock_ % 60);
}

// Finds or creates a profile and registers its routes only on creation. It takes no lock itself:
// outside the constructor, its callers already hold mutex_.
SocialNetwork::Profile& SocialNetwork::profile_of(const std::string& nickname) {
    auto [it, fresh] = profiles_.try_emplace(nickname);
    if (fresh) {
        it->second.nickname = nickname;
        it->second.display_name = nickname;
        for (const char* rest : {"", "/follow", "/followers", "/following", "/report"})
            route("profiles/" + nickname + rest);
    }
    return it->second;
}

void SocialNetwork::add_profile(const std::string& nickname, const std::string& display_name, const std::string& bio) {
    std::lock_guard g(mutex_);
    auto& p = profile_of(nickname);
    p.display_name = display_name;
    p.bio = bio;
}

std::string SocialNetwork::add_post(const std::string& author, const std::string& text, std::vector<std::string> tags) {
    std::lock_guard g(mutex_);
    // Gives an unknown author a profile, so that the author's profile routes answer too.
    profile_of(author);
    Post p;
    p.id = "p" + std::to_string(++post_seq_);
    p.author = author;
    p.text = text;
    p.tags = std::move(tags);
    p.created_at = next_time();
    // The routes go up before the post is stored. A request that arrives in between waits for
    // mutex_ in answer() and then finds the post.
    for (const char* rest : {"", "/like", "/bookmark", "/view", "/comments", "/report"}) route("posts/" + p.id + rest);
    posts_.push_back(std::move(p));
    // `p` has been moved from, so the id comes from the stored copy.
    return posts_.back().id;
}

bool SocialNetwork::has_post(const std::string& id) const {
    std::lock_guard g(mutex_);
    return std::any_of(posts_.begin(), posts_.end(), [&](const Post& p) { return p.id == id && !p.deleted; });
}

// Does not look at `deleted`, so the likes of a removed post can still be counted, whereas
// has_post() and post_text() treat it as gone. comments() works the same way. An unknown id gives
// 0.
std::size_t SocialNetwork::likes(const std::string& id) const {
    std::lock_guard g(mutex_);
    for (const auto& p : posts_)
        if (p.id == id) return p.liked_by.size();
    return 0;
}

std::vector<std::string> SocialNetwork::comments(const std::string& id) const {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& p : posts_)
        if (p.id == id)
            for (const auto& c : p.comments) out.push_back(c.text);
    return out;
}

std::optional<std::string> SocialNetwork::post_text(const std::string& id) const {
    std::lock_guard g(mutex_);
    for (const auto& p : posts_)
        if (p.id == id && !p.deleted) return p.text;
    return std::nullopt;
}

std::string SocialNetwork::profile_json(const Profile& p, const std::string& viewer) const {
    std::size_t following = 0, count = 0;
    // A follow is stored only with the followed profile, so the number of profiles this one
    // follows is found by looking for its nickname among everyone's followers.
    for (const auto& [n, other] : profiles_) following += other.followers.count(p.nickname);
    for (const auto& post : posts_) count += !post.deleted && post.author == p.nickname;
    return fmt::format(
        R"({{"nickname":{},"displayName":{},"bio":{},"followersCount":{},"followingCount":{},"postsCount":{},"isFollowing":{}}})",
        q(p.nickname), q(p.display_name), q(p.bio), p.followers.size(), following, count,
        !viewer.empty() && p.followers.count(viewer) ? "true" : "false");
}

// `viewer` is empty for a request without a sign-in. Since answer() refuses such writes, the empty
// name does not get into the sets and both flags come out false.
std::string SocialNetwork::post_json(const Post& p, const std::string& viewer) const {
    std::vector<std::string> tags;
    for (const auto& t : p.tags) tags.push_back(q(t));
    const auto it = profiles_.find(p.author);
    return fmt::format(
        R"({{"id":{},"author":{{"nickname":{},"displayName":{}}},"text":{},"tags":[{}],"createdAt":{},)"
        R"("likeCount":{},"liked":{},"bookmarked":{},"commentCount":{},"viewCount":{}}})",
        q(p.id), q(p.author), q(it != profiles_.end() ? it->second.display_name : p.author), q(p.text), joined(tags),
        q(p.created_at), p.liked_by.size(), p.liked_by.count(viewer) ? "true" : "false",
        p.bookmarked_by.count(viewer) ? "true" : "false", p.comments.size(), p.views);
}

std::string SocialNetwork::comment_json(const Comment& c) const {
    const auto it = profiles_.find(c.author);
    return fmt::format(R"({{"id":{},"author":{{"nickname":{},"displayName":{}}},"text":{},"createdAt":{}}})", q(c.id),
                       q(c.author), q(it != profiles_.end() ? it->second.display_name : c.author), q(c.text),
                       q(c.created_at));
}

Reply SocialNetwork::answer(const CapturedRequest& r, const std::string& path) {
    std::lock_guard g(mutex_);
    // Whoever sends an authorization header is me_; the token itself is not compared. Other
    // profiles can therefore act only through add_post(), not over HTTP.
    const std::string viewer = r.header("authorization") ? me_ : std::string();
    // Everything but GET counts as a write, so posting a view needs a sign-in as well.
    const bool write = r.method != "GET";
    if (write && viewer.empty()) return Reply::json(R"({"error":"unauthorized"})", 401);
    if (path == "posts") return posts(r, viewer);
    if (path == "posts/trending") {
        std::vector<const Post*> live;
        for (const auto& p : posts_)
            if (!p.deleted) live.push_back(&p);
        // The stable sort leaves posts with equal likes in the order they were added: likes of 1,
        // 3, 1 for p1, p2, p3 give p2, p1, p3. The answer then stops at five.
        std::stable_sort(live.begin(), live.end(),
                         [](const Post* a, const Post* b) { return a->liked_by.size() > b->liked_by.size(); });
        std::vector<std::string> out;
        for (const auto* p : live)
            if (out.size() < 5) out.push_back(post_json(*p, viewer));
        return Reply::json("[" + joined(out) + "]");
    }
    if (path == "tags/trending") {
        // The map's order is the answer's order: tags come sorted by name, with the count only
        // reported.
        std::map<std::string, std::size_t> counts;
        for (const auto& p : posts_)
            if (!p.deleted)
                for (const auto& t : p.tags) ++counts[t];
        std::vector<std::string> out;
        for (const auto& [t, n] : counts) out.push_back(fmt::format(R"({{"tag":{},"count":{}}})", q(t), n));
        return Reply::json("[" + joined(out) + "]");
    }
    if (path == "me/profile") {
        if (viewer.empty()) return Reply::json(R"({"error":"unauthorized"})", 401);
        auto& me = profile_of(me_);
        if (r.method == "PUT") {
            // An empty or absent display name keeps the old one, but the bio is replaced every
            // time, so a PUT without "bio" clears it.
            if (const auto name = body_string(r, "displayName"); !name.empty()) me.display_name = name;
            me.bio = body_string(r, "bio");
        }
        return Reply::json(profile_json(me, viewer));
    }
    if (path == "me/bookmarks") {
        if (viewer.empty()) return Reply::json(R"({"error":"unauthorized"})", 401);
        std::vector<std::string> out;
        // Newest post first, whatever the order in which they were bookmarked.
        for (auto it = posts_.rbegin(); it != posts_.rend(); ++it)
            if (!it->deleted && it->bookmarked_by.count(viewer)) out.push_back(post_json(*it, viewer));
        return Reply::json(R"({"items":[)" + joined(out) + R"(],"nextCursor":null})");
    }
    if (path == "profiles" || path == "suggested-profiles") {
        const std::string wanted = lower(param(r, "q"));
        std::vector<std::string> out;
        for (const auto& [n, p] : profiles_) {
            // The condition says whom to skip: suggestions leave out me_ and ignore the query,
            // while a search drops those whose nickname and display name do not contain it. An
            // empty query is found in every text, so it lists everyone.
            if (path == "suggested-profiles" ? n == me_ : lower(n + " " + p.display_name).find(wanted) == std::string::npos)
                continue;
            out.push_back(profile_json(p, viewer));
        }
        return Reply::json("[" + joined(out) + "]");
    }
    // Has to come after "posts/trending", which would otherwise be read as a post with the id
    // "trending". For "posts/p3/like" the slash is at 8, which gives the id "p3" and the rest
    // "/like"; "posts/p3" leaves the rest empty.
    if (path.rfind("posts/", 0) == 0) {
        const auto slash = path.find('/', 6);
        return post(r, viewer, path.substr(6, slash == std::string::npos ? std::string::npos : slash - 6),
                    slash == std::string::npos ? "" : path.substr(slash));
    }
    if (path.rfind("comments/", 0) == 0) {
        const auto slash = path.find('/', 9);
        const std::string id = path.substr(9, slash == std::string::npos ? std::string::npos : slash - 9);
        // The only longer comment path that gets registered is "/report", so the rest is not
        // looked at.
        if (slash != std::string::npos) return report(r, viewer, "comment/" + id);
        // The path names no post, so every post is searched for the comment.
        for (auto& p : posts_) {
            const auto c = std::find_if(p.comments.begin(), p.comments.end(), [&](const Comment& x) { return x.id == id; });
            if (c == p.comments.end()) continue;
            if (r.method != "DELETE") return Reply::status(405);
            if (c->author != viewer) return Reply::json(R"({"error":"forbidden"})", 403);
            p.comments.erase(c);
            return no_content();
        }
        return Reply::json(R"({"error":"not found"})", 404);
    }
    if (path.rfind("profiles/", 0) == 0) {
        const auto slash = path.find('/', 9);
        return profile(r, viewer, path.substr(9, slash == std::string::npos ? std::string::npos : slash - 9),
                       slash == std::string::npos ? "" : path.substr(slash));
    }
    return Reply::json(R"({"error":"not found"})", 404);
}

Reply SocialNetwork::posts(const CapturedRequest& r, const std::string& viewer) {
    if (r.method == "POST") {
        const std::string text = body_string(r, "text");
        if (text.empty()) return Reply::json(R"({"error":"text is required"})", 400);
        // The write check in answer() has already made sure that the viewer is me_. add_post()
        // appends, and the lock held since answer() keeps other threads from adding one before
        // posts_.back() is read.
        add_post(me_, text, body_strings(r, "tags"));
        return Reply::json(post_json(posts_.back(), viewer), 201);
    }
    const std::string author = param(r, "author"), tag = param(r, "tag"), wanted = lower(param(r, "q"));
    const std::size_t limit = param(r, "limit").empty() ? 20 : std::stoul(param(r, "limit"));
    // The cursor is an offset into the filtered list, newest first. With 25 matches and the
    // default limit of 20, the first page holds 0 to 19 and names "20" as next; cursor 20 gives 20
    // to 24 and null, as 40 is past the end. A post added between two pages shifts the offsets by
    // one, so the last item of a page shows up again.
    const std::size_t from = param(r, "cursor").empty() ? 0 : std::stoul(param(r, "cursor"));
    std::vector<const Post*> matching;
    for (auto it = posts_.rbegin(); it != posts_.rend(); ++it) {
        if (it->deleted || (!author.empty() && it->author != author)) continue;
        if (!tag.empty() && std::find(it->tags.begin(), it->tags.end(), tag) == it->tags.end()) continue;
        if (!wanted.empty() && lower(it->text).find(wanted) == std::string::npos) continue;
        // Pointers into posts_ hold up here because nothing is added while the lock is held.
        matching.push_back(&*it);
    }
    std::vector<std::string> out;
    for (std::size_t i = from; i < matching.size() && i < from + limit; ++i) out.push_back(post_json(*matching[i], viewer));
    const std::string next = from + limit < matching.size() ? q(std::to_string(from + limit)) : "null";
    return Reply::json(R"({"items":[)" + joined(out) + R"(],"nextCursor":)" + next + "}");
}

Reply SocialNetwork::post(const CapturedRequest& r, const std::string& viewer, const std::string& id,
                          const std::string& rest) {
    // A deleted post is not found on any of its routes, although these stay registered.
    const auto it = std::find_if(posts_.begin(), posts_.end(), [&](const Post& p) { return p.id == id && !p.deleted; });
    if (it == posts_.end()) return Reply::json(R"({"error":"not found"})", 404);
    Post& p = *it;
    if (rest.empty()) {
        if (r.method == "GET") return Reply::json(post_json(p, viewer));
        if (r.method != "DELETE") return Reply::status(405);
        if (p.author != viewer) return Reply::json(R"({"error":"forbidden"})", 403);
        // Only marked, so that likes() and comments() can still look at it.
        p.deleted = true;
        return no_content();
    }
    if (rest == "/like" || rest == "/bookmark") {
        // Both paths differ only in the set they change. POST adds the viewer; the other methods
        // take the viewer out.
        auto& who = rest == "/like" ? p.liked_by : p.bookmarked_by;
        if (r.method == "POST")
            who.insert(viewer);
        else
            who.erase(viewer);
        return no_content();
    }
    if (rest == "/view") {
        // Counts requests, not viewers: the same viewer asking twice adds two.
        ++p.views;
        return no_content();
    }
    if (rest == "/comments") {
        if (r.method == "POST") {
            const std::string text = body_string(r, "text");
            if (text.empty()) return Reply::json(R"({"error":"text is required"})", 400);
            // The number runs across all posts, which keeps comment ids distinct; the "comments/"
            // routes depend on that because they carry no post id. Braces evaluate from left to
            // right, and the new routes cannot be answered until the lock is released.
            Comment c{"c" + std::to_string(++comment_seq_), viewer, text, next_time()};
            route("comments/" + c.id);
            route("comments/" + c.id + "/report");
            p.comments.push_back(c);
            return Reply::json(comment_json(c), 201);
        }
        std::vector<std::string> out;
        for (const auto& c : p.comments) out.push_back(comment_json(c));
        return Reply::json(R"({"items":[)" + joined(out) + R"(],"nextCursor":null})");
    }
    if (rest == "/report") return report(r, viewer, "post/" + id);
    return Reply::json(R"({"error":"not found"})", 404);
}

Reply SocialNetwork::profile(const CapturedRequest& r, const std::string& viewer, const std::string& nick,
                             const std::string& rest) {
    auto found = profiles_.find(nick);
    if (found == profiles_.end()) return Reply::json(R"({"error":"not found"})", 404);
    Profile& p = found->second;
    if (rest.empty()) return Reply::json(profile_json(p, viewer));
    if (rest == "/follow") {
        if (r.method == "POST")
            p.followers.insert(viewer);
        else
            p.followers.erase(viewer);
        return no_content();
    }
    if (rest == "/followers" || rest == "/following") {
        std::vector<std::string> out;
        // Followers are looked up in this profile's own set, while "/following" asks each other
        // profile whether `nick` is in its set.
        for (const auto& [n, other] : profiles_)
            if (rest == "/followers" ? p.followers.count(n) > 0 : other.followers.count(nick) > 0)
                out.push_back(profile_json(other, viewer));
        return Reply::json(R"({"items":[)" + joined(out) + R"(],"nextCursor":null})");
    }
    if (rest == "/report") return report(r, viewer, "profile/" + nick);
    return Reply::json(R"({"error":"not found"})", 404);
}

// Keeps one report for each key, such as "post/p3" or "profile/Fold". PUT files it, GET reads its
// status and DELETE withdraws it; the last two answer 404 when there is none.
Reply SocialNetwork::report(const CapturedRequest& r, const std::string& viewer, const std::string& key) {
    // answer() turns away only writes, so this check is what stops a GET without a sign-in.
    if (viewer.empty()) return Reply::json(R"({"error":"unauthorized"})", 401);
    const auto it = reports_.find(key);
    if (r.method == "PUT") {
        // The reasons have to be there but are not kept. A second PUT for the same key overwrites
        // the entry and answers "pending" again.
        if (body_strings(r, "reasons").empty()) return Reply::json(R"({"error":"reasons are required"})", 400);
        reports_[key] = "pending";
        return Reply::json(R"({"status":"pending"})");
    }
    if (it == reports_.end()) return Reply::json(R"({"error":"no report"})", 404);
    if (r.method == "DELETE") {
        reports_.erase(it);
        return no_content();
    }
    return Reply::json(fmt::format(R"({{"status":{}}})", q(it->second)));
}

}  // namespace wrenfold::testing::social
