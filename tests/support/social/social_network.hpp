#pragma once

// A small social network behind the social routes of BackendFakes, kept in
// memory, so that a journey can write a post and see it in the feed, like
// it, comment on it and delete it. A request with an Authorization header
// is the player `me`; one without is a visitor, and a visitor's writes get
// 401. Post and comment ids are "p1", "p2" … and "c1", "c2" …; answers have
// the shapes the window reads.
//
//   BackendFakes fakes;
//   SocialNetwork network(fakes);
//   network.add_profile("Tester", "Test Pilot", "Flies things");
//   network.add_post("Tester", "The first post", {"news"});

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/social/backend_fakes.hpp"

namespace wrenfold::testing::social {

class SocialNetwork {
  public:
    explicit SocialNetwork(BackendFakes& fakes, std::string me = "FoldUser");
    SocialNetwork(const SocialNetwork&) = delete;
    SocialNetwork& operator=(const SocialNetwork&) = delete;

    void add_profile(const std::string& nickname, const std::string& display_name, const std::string& bio);
    // A post already there, newest first in the feed; its id.
    std::string add_post(const std::string& author, const std::string& text, std::vector<std::string> tags = {});

    // What the network holds now.
    bool has_post(const std::string& id) const;
    std::size_t likes(const std::string& id) const;
    std::vector<std::string> comments(const std::string& id) const;
    std::optional<std::string> post_text(const std::string& id) const;

  private:
    struct Comment {
        std::string id, author, text, created_at;
    };
    struct Post {
        std::string id, author, text, created_at;
        std::vector<std::string> tags;
        std::set<std::string> liked_by, bookmarked_by;
        std::size_t views = 0;
        std::vector<Comment> comments;
        bool deleted = false;
    };
    struct Profile {
        std::string nickname, display_name, bio;
        std::set<std::string> followers;
    };

    Reply answer(const CapturedRequest& r, const std::string& path);
    Reply posts(const CapturedRequest& r, const std::string& viewer);
    Reply post(const CapturedRequest& r, const std::string& viewer, const std::string& id, const std::string& rest);
    Reply profile(const CapturedRequest& r, const std::string& viewer, const std::string& nick, const std::string& rest);
    Reply report(const CapturedRequest& r, const std::string& viewer, const std::string& key);
    std::string post_json(const Post& p, const std::string& viewer) const;
    std::string profile_json(const Profile& p, const std::string& viewer) const;
    std::string comment_json(const Comment& c) const;
    Profile& profile_of(const std::string& nickname);
    void route(const std::string& path);
    std::string next_time();

    BackendFakes& fakes_;
    std::string me_;
    mutable std::recursive_mutex mutex_;
    std::vector<Post> posts_;  // oldest first
    std::map<std::string, Profile> profiles_;
    std::map<std::string, std::string> reports_;  // "kind/id" → status
    std::size_t post_seq_ = 0, comment_seq_ = 0, clock_ = 0;
};

}  // namespace wrenfold::testing::social
