// Small helpers shared by the C++ tests: byte vectors, joining and slicing
// them, the tests' one deterministic random generator, and generated data.
#ifndef RUX_TESTS_TEST_SUPPORT_H
#define RUX_TESTS_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace rux_test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes slice(const Bytes &v, size_t from, size_t to) {
    return Bytes(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
}

// A deterministic generator (splitmix64): the same seed gives the same data
// on every platform.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
};

// n bytes drawn evenly from lo..hi.
inline Bytes random_bytes(size_t n, uint64_t seed, uint8_t lo = 0, uint8_t hi = 255) {
    Rng r{seed};
    Bytes v(n);
    for (auto &b : v) b = static_cast<uint8_t>(lo + r.below(hi - lo + 1u));
    return v;
}

// n bytes of English-like text: common words, spaces, commas and full stops.
inline Bytes text(size_t n, uint64_t seed) {
    static const char *const words[] = {
        "the",   "of",          "and",    "to",      "in",       "a",      "is",      "that",
        "for",   "it",          "as",     "was",     "with",     "be",     "by",      "on",
        "not",   "he",          "this",   "are",     "or",       "his",    "from",    "at",
        "which", "but",         "have",   "an",      "had",      "they",   "you",     "were",
        "their", "one",         "all",    "we",      "can",      "her",    "has",     "there",
        "been",  "if",          "more",   "when",    "will",     "would",  "who",     "so",
        "no",    "compression", "window", "literal", "distance", "stream", "encoder", "dictionary",
        "Alice", "rabbit"};
    Rng r{seed};
    std::string s;
    while (s.size() < n) {
        s += words[r.below(std::size(words))];
        uint64_t p = r.below(20);
        s += p == 0 ? ".\n" : p == 1 ? ", " : " ";
    }
    return Bytes(s.begin(), s.begin() + static_cast<long>(n));
}

// A JSON-like event record of about 70..110 bytes. One draw per statement:
// the order in which the operands of one expression are evaluated differs
// between compilers and targets, and the records must not.
inline Bytes record(Rng &r) {
    static const char *const events[] = {"login", "logout", "click", "view", "purchase", "error"};
    static const char *const users[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace"};
    const uint64_t id = 100000 + r.below(900000);
    const char *const user = users[r.below(7)];
    const uint64_t user_number = r.below(1000);
    const char *const event = events[r.below(6)];
    const uint64_t ts = 1700000000 + r.below(1000000);
    const bool ok = r.below(4) != 0;
    const uint64_t ms = r.below(5000);
    std::string s = "{\"id\":" + std::to_string(id) + ",\"user\":\"" + user +
                    std::to_string(user_number) + "\",\"event\":\"" + event +
                    "\",\"ts\":" + std::to_string(ts) + ",\"ok\":" + (ok ? "true" : "false") +
                    ",\"ms\":" + std::to_string(ms) + "}";
    return Bytes(s.begin(), s.end());
}

// Records one after another, n_bytes or a little more.
inline Bytes records(size_t n_bytes, uint64_t seed) {
    Rng r{seed};
    Bytes v;
    while (v.size() < n_bytes) {
        const Bytes one = record(r);
        v.insert(v.end(), one.begin(), one.end());
    }
    return v;
}

}  // namespace rux_test

#endif  // RUX_TESTS_TEST_SUPPORT_H
