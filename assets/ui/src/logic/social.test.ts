import { describe, expect, it } from "vitest";
import { appendPage, isOwn, newComment, newPost, pageOf, personOf, postOf, reportArgs, reportOf, tagsIn, tagsOf, withLike } from "./social";

describe("list answers", () => {
  it.each([
    [[{ id: 1 }], { items: [{ id: 1 }], next: null }],
    [{ items: [{ id: 1 }], nextCursor: "c2" }, { items: [{ id: 1 }], next: "c2" }],
    [{ content: [{ id: 2 }], next_cursor: "c3" }, { items: [{ id: 2 }], next: "c3" }],
    [{ comments: [], nextCursor: null }, { items: [], next: null }],
    [{ items: "not a list", nextCursor: 7 }, { items: [], next: "7" }],
    [null, { items: [], next: null }],
    ["text", { items: [], next: null }],
  ])("%j", (answer, page) => {
    expect(pageOf(answer)).toEqual(page);
  });

  it("adds a later page without the items already shown", () => {
    const key = (i: { id: string }) => i.id;
    expect(appendPage([{ id: "a" }, { id: "b" }], [{ id: "b" }, { id: "c" }, { id: "" }], key)).toEqual([{ id: "a" }, { id: "b" }, { id: "c" }, { id: "" }]);
  });
});

describe("posts", () => {
  it("reads the usual spellings and never trusts a type", () => {
    const p = postOf({ id: 12, author: { nickname: "Wren", displayName: "Wren B." }, content: "hi", tags: ["a", { name: "b" }, 3], likesCount: 2, likedByMe: true, comments: [{}, {}], createdAt: "2024-05-01T10:00:00Z" });
    expect(p).toMatchObject({ id: "12", author: "Wren", authorName: "Wren B.", text: "hi", tags: ["a", "b"], likes: 2, liked: true, comments: 2, own: null });
    expect(postOf({ author: "Bare", text: { html: "<b>x</b>" }, liked: "yes" })).toMatchObject({ author: "Bare", text: "", liked: false, likes: null });
    expect(postOf("junk")).toMatchObject({ id: "", text: "", tags: [] });
  });

  it("counts a like once, and never below nothing", () => {
    const p = postOf({ id: "p", likeCount: 0, liked: false });
    expect(withLike(p, true)).toMatchObject({ liked: true, likes: 1 });
    expect(withLike(withLike(p, true), true).likes).toBe(1);
    expect(withLike(p, false)).toBe(p);
    expect(withLike({ ...p, liked: true }, false).likes).toBe(0);
    expect(withLike(postOf({ id: "q" }), true)).toMatchObject({ liked: true, likes: null });
  });

  it.each([
    [{ own: null, author: "Wren" }, "wren", true],
    [{ own: null, author: "Wren" }, "Other", false],
    [{ own: null, author: "" }, "", false],
    [{ own: null, author: "Wren" }, null, false],
    [{ own: false, author: "Wren" }, "Wren", false],
    [{ own: true, author: "Someone" }, "Wren", true],
  ])("own: %j for %j", (item, me, own) => {
    expect(isOwn(item, me)).toBe(own);
  });
});

describe("what the player writes", () => {
  it("takes the #tags once each, not inside words or entities", () => {
    expect(tagsIn("#Build a base #build, #redstone_1 mail@x#no &#35; #тег")).toEqual(["build", "redstone_1", "тег"]);
  });

  it.each([
    ["   ", { problem: "social.postEmpty" }],
    ["x".repeat(5001), { problem: "social.postTooLong" }],
    [" <b>hi</b> #tag ", { post: { text: "<b>hi</b> #tag", tags: ["tag"] } }],
    ["😀".repeat(5000), { post: { text: "😀".repeat(5000), tags: [] } }],
  ])("post %#", (text, out) => {
    expect(newPost(text)).toEqual(out);
  });

  it("checks comments the same way", () => {
    expect(newComment(" ")).toEqual({ problem: "social.commentEmpty" });
    expect(newComment("y".repeat(1001))).toEqual({ problem: "social.commentTooLong" });
    expect(newComment(" ok ")).toEqual({ text: "ok" });
  });

  it.each([
    [[], "", "", { problem: "social.reportNoReason" }],
    [["stolen"], "  ", "", { problem: "social.reportNoSource" }],
    [["stolen", "spam"], " https://x.test/a ", "  ", { reasons: ["stolen", "spam"], stolenFrom: "https://x.test/a" }],
    [["spam"], "ignored", " see above ", { reasons: ["spam"], comment: "see above" }],
  ])("report %#", (reasons, from, comment, out) => {
    expect(reportArgs(reasons, from, comment)).toEqual(out);
  });
});

describe("profiles, tags and reports", () => {
  it("reads a profile, nested or flat", () => {
    expect(personOf({ profile: { nickname: "wren", bio: "b", followersCount: 3, following: 4, isFollowing: true } })).toEqual({ nickname: "wren", name: "wren", bio: "b", followers: 3, following: 4, posts: null, followed: true });
    expect(personOf({ username: "u", displayName: "U U", following: false }).followed).toBe(false);
  });

  it("reads trending tags as words or records, without their #", () => {
    expect(tagsOf(["#a", { tag: "b", count: 3 }, { name: "c" }, {}, 5])).toEqual([{ tag: "a", count: null }, { tag: "b", count: 3 }, { tag: "c", count: null }]);
    expect(tagsOf({ items: [{ slug: "d", posts: 2 }] })).toEqual([{ tag: "d", count: 2 }]);
  });

  it("reads a report, or none", () => {
    expect(reportOf(null)).toBeNull();
    expect(reportOf({ status: "RESOLVED" })).toEqual({ status: "RESOLVED" });
    expect(reportOf({ id: "r" })).toEqual({ status: "pending" });
  });
});
