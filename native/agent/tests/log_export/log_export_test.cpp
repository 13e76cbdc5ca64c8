// Tests of log collection, reading and the sanitising rules.
#include "log_export/log_export.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/log_capture.hpp"
#include "base/text.hpp"
#include "base/testing/temp_files.hpp"
#include "log_export/sanitize.hpp"

namespace quorvale::agent::log_export {
namespace {

namespace fs = std::filesystem;

// ---- The rules, one table each ----

struct RuleCase {
    std::string input;
    std::string expected;
};

std::string through_rule(std::size_t index, const std::string& input) {
    const auto& rules = sanitize_rules();
    EXPECT_EQ(rules.size(), kSanitizeRuleTexts.size()) << "every built-in rule compiles";
    auto changed = apply_rule(rules.at(index), input);
    return changed ? *changed : input;
}

void expect_rule(std::size_t index, std::initializer_list<RuleCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("rule " + std::to_string(index + 1) + ": " + c.input);
        EXPECT_EQ(through_rule(index, c.input), c.expected);
    }
}

TEST(SanitizeRules, TheTextsAreThoseOfTheRuleList) {
    const std::pair<std::size_t, std::size_t> lengths[] = {{36, 6}, {20, 12}, {131, 12}, {44, 19}, {30, 12}, {48, 12}, {51, 12}, {14, 10}, {31, 6}, {78, 12}, {29, 12}, {101, 12}, {87, 12}, {93, 12}, {164, 12}};
    for (std::size_t i = 0; i < kSanitizeRuleTexts.size(); ++i) {
        EXPECT_EQ(kSanitizeRuleTexts[i].pattern.size(), lengths[i].first) << "rule " << i + 1;
        EXPECT_EQ(kSanitizeRuleTexts[i].replacement.size(), lengths[i].second) << "rule " << i + 1;
    }
}

TEST(SanitizeRules, UserAndPasswordInAUrl) {
    expect_rule(0, {
        {"fetch https://alice:s3cret@example.com/a", "fetch https://***@example.com/a"},
        {"socks5h://u:p@proxy:1080 and ftp://x:y@h", "socks5h://***@proxy:1080 and ftp://***@h"},
        {"HTTP://Bob:pw@host", "HTTP://***@host"},
        {"https://example.com/a@b", "https://example.com/a@b"},  // no user before the host
        {"https://user@example.com/", "https://user@example.com/"},  // a user without password stays
        {"über+x://nutzer:geheim@host", "über+x://***@host"},  // word characters beyond ASCII
        {"https://bob:p@ss#1@example.com/x", "https://***@example.com/x"},  // "@" in the password
        {"https://u:p@host/x?mail=a@b", "https://***@host/x?mail=a@b"},   // the host ends the match
    });
}

TEST(SanitizeRules, BotTokensInUrlPaths) {
    expect_rule(1, {
        {"POST https://api.example.org/bot123456:AA-bb_CC/sendMessage",
         "POST https://api.example.org/bot[REDACTED]/sendMessage"},
        {"/BOT42:x", "/BOT[REDACTED]"},
        {"/bot:token", "/bot:token"},  // no digits
        {"/robot123:abc", "/robot123:abc"},
    });
}

TEST(SanitizeRules, SecretLookingQueryParameters) {
    expect_rule(2, {
        {"GET /x?access_token=abc123&page=2", "GET /x?access_token=[REDACTED]&page=2"},
        {"?API_KEY=k1,next", "?API_KEY=[REDACTED],next"},
        {"&client.secret=zz)", "&client.secret=[REDACTED])"},
        {"?passwd=a b", "?passwd=[REDACTED] b"},
        {"?pwd=1]?sig=2}&signature=3>", "?pwd=[REDACTED]]?sig=[REDACTED]}&signature=[REDACTED]>"},
        {"?myAuthHeader=x&Credentials=y", "?myAuthHeader=[REDACTED]&Credentials=[REDACTED]"},
        {"?page=2&sort=name", "?page=2&sort=name"},
        {"token=abc", "token=abc"},  // not a query parameter
        {"cb#access_token=ya29.x&state=1", "cb#access_token=[REDACTED]&state=1"},
        {"/oauth?code=4/0AX&scope=a", "/oauth?code=[REDACTED]&scope=a"},
        {"/s?sid=abc#frag", "/s?sid=[REDACTED]#frag"},
        {"?postcode=12345", "?postcode=12345"},
    });
}

TEST(SanitizeRules, LongQueryStrings) {
    const std::string q49(49, 'q');
    const std::string q50(50, 'q');
    expect_rule(3, {
        {"see https://host/path?" + q50 + " now", "see https://host/path?[QUERY_REDACTED] now"},
        {"see https://host/path?" + q49 + " now", "see https://host/path?" + q49 + " now"},
        {"HTTP://h.io?" + q50 + ",", "HTTP://h.io?[QUERY_REDACTED],"},
        {"(https://host/p?" + q50 + ")", "(https://host/p?[QUERY_REDACTED])"},
        {"\"https://host/p?" + q49 + "\"", "\"https://host/p?" + q49 + "\""},  // quotes end the query
        {"https://ab?" + q50, "https://ab?" + q50},  // fewer than three characters before "?"
    });
}

TEST(SanitizeRules, SecretJsonMembers) {
    expect_rule(11, {
        {R"({"password":"hunter2","user":"ann"})", R"({"password":"[REDACTED]","user":"ann"})"},
        {R"({"db_Password" : "a b"})", R"({"db_Password" : "[REDACTED]"})"},
        {R"(body={\"password\":\"hunter2\"})", R"(body={\"password\":\"[REDACTED]\"})"},  // escaped quotes
        {"{\"client_secret\":\n  \"s3\"}", "{\"client_secret\":\n  \"[REDACTED]\"}"},  // the value on the next line
        {R"({"accessToken":"ya29.x\\y"})", R"({"accessToken":"[REDACTED]"})"},
        {R"({"password":""})", R"({"password":""})"},
        {R"({"password":12})", R"({"password":12})"},
        {R"({"name":"password"})", R"({"name":"password"})"},
    });
}

TEST(SanitizeRules, SecretSettings) {
    expect_rule(12, {
        {"login password=hunter2 next", "login password=[REDACTED] next"},
        {"Password: hunter2", "Password: [REDACTED]"},
        {"pwd = 'a1'", "pwd = '[REDACTED]'"},
        {"client_secret=abc&x=1", "client_secret=[REDACTED]&x=1"},
        {"aws_secret_access_key = AKIAxyz", "aws_secret_access_key = [REDACTED]"},
        {"password:\n  hunter2", "password:\n  [REDACTED]"},
        {"passwords: 3", "passwords: 3"},
    });
}

TEST(SanitizeRules, CookieHeaderContinuations) {
    expect_rule(13, {
        {"Cookie: a=1;\n b=2; c=3\n\td=4\nnext", "Cookie: a=1;\n [REDACTED]\nnext"},
        {"cookie: a\r\n  b\r\n", "cookie: a\r\n  [REDACTED]\r\n"},
        {"Cookie: a=1\nb=2", "Cookie: a=1\nb=2"},    // not a continuation
        {"Cookie: a=1\n\n b=2", "Cookie: a=1\n\n b=2"},  // an empty line ends the header
    });
}

TEST(SanitizeRules, PercentEncodedSecretsInAQueryValue) {
    expect_rule(14, {
        {"?next=https%3A%2F%2Fh%2Fcb%3Ftoken%3Dabc%2Fd%26page%3D2", "?next=https%3A%2F%2Fh%2Fcb%3Ftoken%3D[REDACTED]%26page%3D2"},
        {"%26Api_Key%3dk1%23f", "%26Api_Key%3d[REDACTED]%23f"},
        {"%3Fpage%3D2", "%3Fpage%3D2"},
        {"%3Ftoken%3D&x", "%3Ftoken%3D&x"},
    });
}

TEST(SanitizeRules, CookieHeaderValues) {
    expect_rule(4, {
        {"Cookie: sid=1; theme=dark", "Cookie: [REDACTED] theme=dark"},
        {"set-cookie:abc", "set-cookie:[REDACTED]"},
        {"Cookie-Jar header: v", "Cookie-Jar header: [REDACTED]"},
        {"cookies: v", "cookies: v"},  // no boundary after "cookie"
        {"cookie:\n  next", "cookie:\n  [REDACTED]"},  // white space runs over the line end
    });
}

TEST(SanitizeRules, AuthorizationHeaderValues) {
    expect_rule(5, {
        {"Authorization: Bearer abc.def", "Authorization: [REDACTED]"},
        {"proxy-authorization: Basic dXNlcg== tail", "proxy-authorization: [REDACTED] tail"},
        {"authorization:token", "authorization:[REDACTED]"},
        {"authorizations: x", "authorizations: x"},
    });
}

TEST(SanitizeRules, ProxyCredentialsInSettings) {
    expect_rule(6, {
        {"proxy_password=hunter2 next", "proxy_password=[REDACTED] next"},
        {"Proxy Password : hunter2", "Proxy Password : [REDACTED]"},
        {"PROXYUSERNAME:alice", "PROXYUSERNAME:[REDACTED]"},
        {"proxy_user=alice", "proxy_user=alice"},
    });
}

TEST(SanitizeRules, HomeFolderUserNames) {
    expect_rule(7, {
        {"open /home/alice/Downloads/a.iso", "open /home/***/Downloads/a.iso"},
        {"/home/alice", "/home/alice"},  // no second slash
        {"/Home/alice/x", "/Home/alice/x"},  // case-sensitive
        {"/Users/alice/Downloads", "/Users/alice/Downloads"},
    });
}

TEST(SanitizeRules, WindowsProfileUserNames) {
    expect_rule(8, {
        {R"(C:\Users\alice\Downloads)", R"(C:\Users\***\Downloads)"},
        {R"(d:\USERS\bob\x)", R"(d:\USERS\***\x)"},
        {R"(C:\Users\alice)", R"(C:\Users\alice)"},
    });
}

TEST(SanitizeRules, ApiKeyAndTokenHeaderValues) {
    expect_rule(9, {
        {"X-Api-Key: k-123 next", "X-Api-Key: [REDACTED] next"},
        {"api_key:abc", "api_key:[REDACTED]"},
        {"x-auth-token: t", "x-auth-token: [REDACTED]"},
        {"Access-Token : z", "Access-Token : [REDACTED]"},
        {"x-request-id: 1", "x-request-id: 1"},
    });
}

TEST(SanitizeRules, BareBearerTokens) {
    expect_rule(10, {
        {"sent Bearer eyJhbGciOi.J9x-y_z", "sent Bearer [REDACTED]"},
        {"BEARER abcdefgh", "BEARER [REDACTED]"},
        {"bearer short", "bearer short"},  // fewer than eight characters
    });
}

TEST(SanitizeRules, AllRulesInOrderOverInvalidUtf8) {
    const std::string input = "a\xff" "b https://u:p@h/x?token=t\nCookie: c\n";
    EXPECT_EQ(apply_sanitize_rules(input), "a\xEF\xBF\xBD" "b https://***@h/x?token=[REDACTED]\nCookie: [REDACTED]\n");
    EXPECT_EQ(apply_sanitize_rules("plain text\n"), "plain text\n");
}

// The passes that look for a rule's literal first must find exactly what a scan of the whole
// text finds, however the text is made: the same rules without their places are the reference.
TEST(SanitizeRules, SkippingTextWithoutTheLiteralChangesNothing) {
    const std::array<RuleHints, kSanitizeRuleTexts.size()> none{};
    const auto reference = compile_rules(kSanitizeRuleTexts, none);
    ASSERT_EQ(reference.size(), sanitize_rules().size());
    const std::string pieces[] = {"https://", "u:p@", "h/", "/bot1:", "?", "&", "key=", "token", "http://abc",
                                  std::string(60, 'q'), "cookie", "Cookie", "coo\xE2\x84\xAAie", "ſ", "authorization",
                                  "Proxy_Password", "=", ":", " ", "\n", "\r\n", "\t", "/home/", "x/", R"(C:\Users\)",
                                  "\\", "é", "\xC2\xA0", ",", ")", ">", "\"", "X-", "x-api-key:", "API", "Access",
                                  "AUTH", "Bearer ", "abcdefghij", "#", "/Bot9:", "a", "A"};
    // Letters whose case folding reaches beyond ASCII: Kelvin sign, long s, dotted and dotless i.
    const std::string folded[] = {"coo\xE2\x84\xAAie: v", "authorızation: v", "authorİzation: v", "?ſecret=v",
                                  "proxy_paſſword=v", "HTTP://h.io?" + std::string(60, 'q'), "/BOT1:x"};
    for (const auto& text : folded) {
        for (std::size_t r = 0; r < reference.size(); ++r) {
            EXPECT_EQ(apply_rule(sanitize_rules()[r], text).value_or(text), apply_rule(reference[r], text).value_or(text))
                << "rule " << r + 1 << " on: " << text;
        }
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = 1 + static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) text += pieces[pick(random)];
        for (std::size_t r = 0; r < reference.size(); ++r) {
            const auto fast = apply_rule(sanitize_rules()[r], text);
            const auto whole = apply_rule(reference[r], text);
            ASSERT_EQ(fast.value_or(text), whole.value_or(text)) << "rule " << r + 1 << " on: " << text;
            ASSERT_EQ(fast.has_value(), whole.has_value()) << "rule " << r + 1 << " on: " << text;
        }
    }
}

// Every rule in order over the whole text by RE2's own global replacement, captures and all: what
// the passes that look for literals, skip the capture engine and clean a run of lines at a time
// must give for every text.
std::string cleaned_plainly(std::string_view bytes) {
    static const auto reference = [] {
        const std::array<RuleHints, kSanitizeRuleTexts.size()> none{};
        return compile_rules(kSanitizeRuleTexts, none);
    }();
    EXPECT_EQ(reference.size(), kSanitizeRuleTexts.size());
    std::string text = text::to_valid_utf8(bytes);
    for (const auto& rule : reference) RE2::GlobalReplace(&text, *rule.regex, rule.rewrite);
    return text;
}

// Lines where a pass could go wrong: every rule's matches and near misses, matches that begin
// inside others or run over line ends (after empty lines, white space beyond ASCII, a scheme word
// on a line of its own), several rules on one value, the letters that fold beyond ASCII, broken
// UTF-8 and long lines.
std::vector<std::string> tricky_lines() {
    std::vector<std::string> lines = {
        "fetch https://alice:s3cret@example.com/a and ftp://x:y@h",
        "https://bob:p@ss#1@example.com/x?mail=a@b",
        "a://b://u:p@h x+y.z-w://u:p@h über+x://nutzer:geheim@host HTTP://U:P@H",
        "POST /bot123456:AA-bb_CC/send /BOT42:x /robot1:x /bot/bot1:y /bot:z",
        "GET /x?access_token=abc&page=2#sig=4&&key=y ??token=x ?token==x ?x=1?secret=2,more",
        "/oauth?code=4/0AX&scope=a /s?sid=abc#frag ?postcode=1 cb#access_token=ya29.x&state=1",
        "see https://host/path?" + std::string(60, 'q') + " and http://h.io?" + std::string(49, 'q') + ",",
        "https://cdn.example.com/a.iso?expires=1765000000&signature=abcdef0123456789abcdef&user=42",
        "https://ab?" + std::string(60, 'q') + " (https://host/p?" + std::string(50, 'q') + ")",
        "Cookie: sid=1; theme=dark Set-Cookie:abc cookies: v COOKIE-Jar x: y",
        "cookie:\n  next",
        "cookie:\n\n\nvalue",
        "Set-Cookie:\t\xC2\xA0v",
        "cookie:\xE2\x80\xA8v",
        "Authorization: Bearer abc.def tail",
        "Authorization:\nBasic\nsecret",
        "authorization:Basic\n  abc",
        "AUTHORIZATION: x\n\ny",
        "proxy-authorization: Basic dXNlcg== tail authorizations: x",
        "Authorization: Basic",
        "proxy_password=hunter2 Proxy Password : hunter2 PROXYUSERNAME:alice proxy_user=alice",
        "proxy\npassword=x",
        "proxy_password\n=\nsecret",
        "proxyusername:\n\n alice",
        "proxy configured proxy=http://user:pass@proxy.local:3128 no_proxy=localhost",
        "open /home/alice/Downloads /home//x /home/a/home/b/ /Home/c/ /home/d",
        "C:\\Users\\alice\\x d:\\USERS\\bob\\x C:\\Users\\alice",
        "X-Api-Key: k-123 api_key:abc x-auth-token: t Access-Token : z x-request-id: 1",
        "api_key:\n\n abc",
        "sent Bearer eyJhbGciOi.J9x-y_z BEARER abcdefgh bearer short",
        "bearer\nabcdefghij",
        "BEARER\t\t12345678",
        "x bearer",
        "Bearer\xE3\x80\x80" "abcdefghij",
        "Authorization: Bearer abcdefgh12 Cookie: https://u:p@h/?token=x",
        "proxy_password=https://u:p@h/home/x/y x-api-key: /home/q/r",
        "coo\xE2\x84\xAAie: v authorızation: v authorİzation: v ?\xC5\xBF" "ecret=v",
        "proxy_pa\xC5\xBF\xC5\xBFword=v x-api-\xE2\x84\xAA" "ey: v \xE2\x84\xAA:\\users\\k\\ c:\\u\xC5\xBF" "ers\\bob\\",
        "\xff\xfe Cookie: a\xC2 b Cookie:\xC2 v /home/\xE9/x",
        std::string(5000, 'a') + " ?token=x " + std::string(5000, 'b') + " Cookie: c",
        "cookie:" + std::string(3000, '\n') + "deep",
        "Authorization:" + std::string(2000, ' ') + "\n\n" + std::string(100, '\t') + "Basic\n\n" + "abc",
    };
    return lines;
}

TEST(SanitizeRules, TrickyLinesAreCleanedAsTheRulesReadPlainlyClean) {
    std::string all;
    for (const auto& line : tricky_lines()) {
        EXPECT_EQ(apply_sanitize_rules(line), cleaned_plainly(line)) << line.substr(0, 200);
        EXPECT_EQ(apply_sanitize_rules(line + "\n"), cleaned_plainly(line + "\n")) << line.substr(0, 200);
        all += line + "\n";
    }
    // The lines together, so that runs of lines and the rules' rewrites meet, and with a long run
    // of plain lines between them.
    EXPECT_EQ(apply_sanitize_rules(all), cleaned_plainly(all));
    std::string spread;
    for (const auto& line : tricky_lines()) spread += line + "\n" + std::string(1000, 'p') + "\nprogress task=3 peers=5\n";
    EXPECT_EQ(apply_sanitize_rules(spread), cleaned_plainly(spread));
}

// Texts made of pieces that the rules care about, in random order.
std::string random_text(std::mt19937& random, int pieces) {
    static const std::string kPieces[] = {
        "https://", "u:p@", "h/", "/bot1:", "?", "&", "#", "key=", "token", "sig=", "http://abc", std::string(60, 'q'),
        "cookie", "Cookie", "coo\xE2\x84\xAAie", "\xC5\xBF", "authorization", "Basic", "Proxy_Password", "proxy", "username",
        "password", "=", ":", ": ", " ", "\n", "\n\n", "\r\n", "\t", "\xC2\xA0", "\xE2\x80\xA8", "/home/", "x/", R"(C:\Users\)",
        "\\", "é", "\xff", ",", ")", ">", "\"", "X-", "x-api-key:", "API", "Access", "AUTH", "Bearer ", "bearer", "abcdefghij",
        "/Bot9:", "a", "A", "[REDACTED]", "***@", "pwd", "client_secret", "\\\"", "%3F", "%26", "%3D", "%2", " a", "{\"token\":"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
    std::string text;
    for (int i = 0; i < pieces; ++i) text += kPieces[pick(random)];
    return text;
}

TEST(SanitizeRules, RandomTextsAreCleanedAsTheRulesReadPlainlyClean) {
    std::mt19937 random(23);
    for (int round = 0; round < 2000; ++round) {
        const std::string text = random_text(random, 1 + static_cast<int>(random() % 40));
        ASSERT_EQ(apply_sanitize_rules(text), cleaned_plainly(text)) << text;
    }
    // Long texts, where the cleaning goes from one run of lines to the next.
    for (int round = 0; round < 20; ++round) {
        const std::string text = random_text(random, 3000);
        ASSERT_EQ(apply_sanitize_rules(text), cleaned_plainly(text)) << "round " << round;
    }
}

// Wherever a text is cut, the two sides cleaned one by one must give what the whole gives: each
// line end that no match is said to hold is tried, and so is every place where a stream of the
// text would cut it.
TEST(SanitizeRules, TextIsCutOnlyWhereNoMatchRunsAcross) {
    std::mt19937 random(29);
    std::size_t cuts = 0;
    for (int round = 0; round < 2000; ++round) {
        const std::string text = random_text(random, 2 + static_cast<int>(random() % 60));
        const std::string whole = cleaned_plainly(text);
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
            const std::string_view before = std::string_view(text).substr(0, at + 1);
            if (held_from(before) != std::string_view::npos) continue;
            ++cuts;
            ASSERT_EQ(cleaned_plainly(before) + cleaned_plainly(text.substr(at + 1)), whole) << "cut after " << at << " of: " << text;
        }
        const std::size_t last = last_cut(text, text.size(), 0);
        ASSERT_EQ(cleaned_plainly(text.substr(0, last)) + cleaned_plainly(text.substr(last)), whole) << text;
        const std::size_t next = next_cut(text, 0);
        ASSERT_EQ(cleaned_plainly(text.substr(0, next)) + cleaned_plainly(text.substr(next)), whole) << text;
    }
    EXPECT_GT(cuts, 1000u);
    // The line ends that a match does hold.
    const std::pair<std::string, std::size_t> held[] = {
        {"Cookie:\n", 6}, {"key =  \n\n", 4}, {"x proxy\n", 2}, {"proxy_pa\xC5\xBFsword\n", 0},
        {"a USERNAME\n", 2}, {"t Bearer\n", 2}, {"Authorization: Basic\n", 15}, {"Authorization:Basic\n", 0},
        {"Authorization:\n\nBasic\n", 16}, {"cookie:\xC2\xA0\n", 6},
        // A cookie header may go on on the lines after it that begin with a blank.
        {"Cookie: a=1; b=2\n", 0}, {"x\nCoo\xE2\x84\xAAie: a b\n\tc=3\n", 2},
        {"\"db_password\"\n", 0}, {"{\\\"token\\\"\n", 0}, {"aws_secret_access_key\n", 0}, {"a pwd\n", 2},
    };
    for (const auto& [text, from] : held) EXPECT_EQ(held_from(text), from) << text;
    for (const char* free : {"progress task=3 peers=5\n", "Cookie: a=1 b\n\n", "Cookie: a=1\nnext\n", "Authorization: Basic abc\n",
                             "\n", "", "x: a b\n", "bearers\n", "\"name\"\n", "passwords\n"}) {
        EXPECT_EQ(held_from(free), std::string_view::npos) << free;
    }
}

TEST(SanitizeRules, UnicodeClassesAndTheHeaderBoundary) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {R"(^\w+$)", "naïve_Ωmega2", true},
        {R"(^\d$)", "\xD9\xA3", true},  // ARABIC-INDIC DIGIT THREE
        {R"(^\s$)", "\xC2\xA0", true},  // NO-BREAK SPACE
        {R"(^\s$)", "\v", true},
        {R"(^\S$)", "\xC2\xA0", false},
        {R"(^[^\s]$)", "\xE2\x80\xA8", false},  // LINE SEPARATOR
        {R"(^cookie\b[^:\r\n]*:$)", "cookie:", true},
        {R"(^cookie\b[^:\r\n]*:$)", "cookie-x:", true},
        {R"(^cookie\b[^:\r\n]*:$)", "cookiex:", false},
        {R"(^cookie\b[^:\r\n]*:$)", "cookieé:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.text);
        const std::array<SanitizeRuleText, 1> text{{{c.pattern, "x"}}};
        const std::array<RuleHints, 1> place{};
        const auto rules = compile_rules(text, place);
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(apply_rule(rules[0], c.text).has_value(), c.matches);
    }
    EXPECT_EQ(re2_rewrite("$1***\\"), "\\1***\\\\");
    EXPECT_EQ(re2_rewrite("/home/***/"), "/home/***/");
}

TEST(SanitizeRules, ARuleThatDoesNotCompileIsLoggedAndLeftOut) {
    log::ScopedCapture capture;
    const std::array<SanitizeRuleText, 3> texts{{{"a+", "b"}, {"(unclosed", "c"}, {"d", "e"}}};
    const std::array<RuleHints, 3> places{};
    const auto rules = compile_rules(texts, places);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(apply_rule(rules[0], "aa").value_or(""), "b");
    EXPECT_EQ(apply_rule(rules[1], "d").value_or(""), "e");
    ASSERT_EQ(capture.count("log sanitize rule does not compile"), 1u);
    for (const auto& record : capture.records()) {
        if (record.message != "log sanitize rule does not compile") continue;
        EXPECT_EQ(record.level, log::Level::error);
        EXPECT_EQ(record.target, "quorvale_agent::log_export");
        EXPECT_EQ(record.field("pattern"), "(unclosed");
        EXPECT_FALSE(record.field("error").empty());
    }
}

// ---- Reading and collecting ----

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void set_mtime(const fs::path& path, std::int64_t seconds) {
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

TEST(LogCollection, ChoosesLogFilesNewestFirst) {
    test_files::TempDir dir;
    const std::pair<std::string, std::int64_t> files[] = {
        {"agent.log", 3000}, {"agent.log.1", 2000}, {"vezazazoz.stderr.log", 2500}, {"notes.txt", 9000},
        {"agent.log.bak", 9000}, {"agent.log.1.gz", 9000}, {"x.log.", 9000}, {"x.log.old", 9000}};
    for (const auto& [name, time] : files) {
        write_file(dir.path() / name, name + " content\n");
        set_mtime(dir.path() / name, time);
    }
    fs::create_directory(dir.path() / "folder.log");
    fs::create_symlink(dir.path() / "agent.log", dir.path() / "link.log");
    set_mtime(dir.path() / "link.log", 9999);

    const auto logs = collect_log_files_blocking(dir.path());
    std::vector<std::string> names;
    for (const auto& log : logs) names.push_back(log.name);
    EXPECT_EQ(names, (std::vector<std::string>{"agent.log", "vezazazoz.stderr.log", "agent.log.1"}));
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0].content, "agent.log content\n");
    EXPECT_TRUE(collect_log_files_blocking(dir.path() / "missing").empty());
}

TEST(LogCollection, KeepsTheTwentyNewestAndTiesInListingOrder) {
    test_files::TempDir dir;
    for (int i = 0; i < 25; ++i) {
        const auto path = dir.path() / ("r" + std::to_string(i) + ".log");
        write_file(path, "x");
        set_mtime(path, 1000 + i);
    }
    auto logs = collect_log_files_blocking(dir.path());
    ASSERT_EQ(logs.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(logs[i].name, "r" + std::to_string(24 - i) + ".log");

    test_files::TempDir same;
    for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) {
        write_file(same.path() / name, name);
        set_mtime(same.path() / name, 500);
    }
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(same.path())) listed.push_back(entry.path().filename().string());
    std::vector<std::string> collected;
    for (const auto& log : collect_log_files_blocking(same.path())) collected.push_back(log.name);
    EXPECT_EQ(collected, listed);
}

TEST(LogCollection, ALargeLogKeepsItsLastBytesBehindTheTruncationLine) {
    test_files::TempDir dir;
    const std::uint64_t limit = kCollectedLogLimit;
    std::string big(40ull * 1024 * 1024, 'a');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + (i / 4096) % 10);
    write_file(dir.path() / "big.log", big);
    auto read = read_log_file_blocking(dir.path() / "big.log", limit);
    ASSERT_TRUE(read.ok());
    const std::string line = "[truncated: first 8388608 bytes omitted]\n";
    ASSERT_EQ(read.value().size(), line.size() + limit);
    EXPECT_EQ(read.value().substr(0, line.size()), line);
    EXPECT_TRUE(read.value().compare(line.size(), limit, big, big.size() - limit, limit) == 0);

    const std::string exact(limit, 'e');
    write_file(dir.path() / "exact.log", exact);
    auto whole = read_log_file_blocking(dir.path() / "exact.log", limit);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.value().size(), exact.size());
    EXPECT_EQ(whole.value().front(), 'e');

    auto missing = read_log_file_blocking(dir.path() / "none.log", limit);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(LogCollection, OnlyARegularFileIsReadAndNeverPastItsLimit) {
    test_files::TempDir dir;
    write_file(dir.path() / "outside.log", "root:secret\n");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.path() / "outside.log", dir.path() / "link.log");
    std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.log");
    const struct {
        const char* name;
        std::errc error;
    } rows[] = {
        {"fifo.log", std::errc::invalid_argument},
        {"link.log", std::errc::too_many_symbolic_link_levels},
        {"zero.log", std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = read_log_file_blocking(dir.path() / row.name, 1024);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), row.error);
        bool opened = false;
        auto streamed = stream_clean_log_blocking(
            dir.path() / row.name, 1024, [&] { opened = true; return std::error_code(); },
            [](std::string_view) { return std::error_code(); });
        ASSERT_FALSE(streamed.ok());
        EXPECT_EQ(streamed.error(), row.error);
        EXPECT_FALSE(opened);
    }
    // A device opened by name is refused the same way, never read to no end.
    auto device = read_log_file_blocking("/dev/zero", 1024);
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), std::errc::invalid_argument);
}

TEST(LogCollection, AStreamedLogIsCleanedInPiecesAsTheWholeIs) {
    test_files::TempDir dir;
    std::string content = "x\n";
    std::mt19937 random(7);
    for (int line = 0; line < 3000; ++line) {
        switch (random() % 7) {
            case 5: content += "Authorization: t" + std::to_string(line) + "\nnext" + std::to_string(line) + "\n"; break;
            case 6: content += "proxy_password =\nvalue" + std::to_string(line) + "\n"; break;
            case 0: content += "GET https://u:p@ss@h/x?token=" + std::to_string(line) + "&a=1\n"; break;
            case 1: content += "Cookie:\n  sid=" + std::to_string(line) + "\n"; break;
            case 2: content += "open /home/user" + std::to_string(line) + "/f \xC3\xA9\xE2\x82\xAC\n"; break;
            case 3: content += std::string(random() % 700, 'a') + " Bearer tok" + std::to_string(line) + "abcdefgh\n"; break;
            default: content += "\xff\xfe plain " + std::to_string(line) + "\n"; break;
        }
    }
    content += std::string(20000, 'z');  // a last line longer than four pieces, with no line end
    write_file(dir.path() / "mixed.log", content);
    for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{50000}}) {
        auto whole = read_log_file_blocking(dir.path() / "mixed.log", limit);
        ASSERT_TRUE(whole.ok());
        const std::string expected = apply_sanitize_rules(whole.value());
        std::string streamed;
        std::size_t pieces = 0;
        auto done = stream_clean_log_blocking(
            dir.path() / "mixed.log", limit, [] { return std::error_code(); },
            [&](std::string_view piece) {
                streamed += piece;
                ++pieces;
                return std::error_code();
            },
            4096);
        ASSERT_TRUE(done.ok());
        EXPECT_GT(pieces, 10u);
        EXPECT_EQ(streamed, expected) << "limit " << limit;
    }
}

// A stream cuts its pieces only where no match runs across: each tricky line is placed so that a
// piece ends right after each of its line ends in turn, and one byte later.
TEST(LogCollection, AStreamedLogIsCutOnlyWhereNoMatchRunsAcross) {
    test_files::TempDir dir;
    constexpr std::size_t kPiece = 4096;
    for (const auto& line : tricky_lines()) {
        if (line.size() >= kPiece) continue;
        std::vector<std::size_t> ends = {0, line.size()};
        for (std::size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 1)) {
            ends.push_back(at + 1);
            if (at + 2 <= line.size()) ends.push_back(at + 2);
        }
        for (const std::size_t into : ends) {
            const std::string content = std::string(kPiece - into - 1, 'f') + "\n" + line + "\nafter\n";
            write_file(dir.path() / "tricky.log", content);
            std::string streamed;
            auto done = stream_clean_log_blocking(
                dir.path() / "tricky.log", std::uint64_t{1} << 30, [] { return std::error_code(); },
                [&](std::string_view piece) {
                    streamed += piece;
                    return std::error_code();
                },
                kPiece);
            ASSERT_TRUE(done.ok());
            ASSERT_EQ(streamed, cleaned_plainly(content)) << "a piece ending " << into << " bytes into: " << line;
        }
    }
}

// A text of several hundred kilobytes is cleaned in parts; the result is that of every rule run
// over the whole text, also where a header's value runs on over a line end near a part's end.
TEST(LogCollection, ALargeTextIsCleanedAsAWhole) {
    std::string content;
    std::mt19937 random(11);
    while (content.size() < (600u << 10)) {
        const std::string n = std::to_string(content.size());
        switch (random() % 8) {
            case 0: content += "Authorization:\n  Bearer t" + n + "\n"; break;
            case 1: content += "Cookie:\n\tsid=" + n + "\n"; break;
            case 2: content += "proxy_password =\nvalue" + n + "\n"; break;
            case 3: content += "GET https://u:p@h/x?token=" + n + "&a=1 /home/user" + n + "/f\n"; break;
            case 4: content += std::string(random() % 3000, 'a') + " x-api-key: k" + n + "\n"; break;
            case 5: content += "\xff\xfe bad bytes " + n + "\n"; break;
            case 6: content += "AUTHORIZATION: Basic\n" + n + "\n"; break;
            default: content += "progress task=" + n + " peers=3\n"; break;
        }
    }
    std::string expected = text::to_valid_utf8(content);
    for (const auto& rule : sanitize_rules()) {
        if (auto changed = apply_rule(rule, expected)) expected = std::move(*changed);
    }
    EXPECT_EQ(apply_sanitize_rules(content), expected);
}

// Pieces cleaned ahead on other threads are still handed on one at a time, in order, and the
// first error of the receiver ends the read without another piece after it.
TEST(LogCollection, AStreamedLogStopsAtTheReceiversFirstError) {
    test_files::TempDir dir;
    std::string content;
    for (int line = 0; content.size() < (256u << 10); ++line) content += "line " + std::to_string(line) + " Bearer abcdefgh12\n";
    write_file(dir.path() / "long.log", content);
    std::size_t pieces = 0;
    std::string received;
    auto done = stream_clean_log_blocking(
        dir.path() / "long.log", std::uint64_t{1} << 30, [] { return std::error_code(); },
        [&](std::string_view piece) {
            received += piece;
            return ++pieces == 3 ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
        },
        4096);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), std::errc::no_space_on_device);
    EXPECT_EQ(pieces, 3u);
    const std::string whole = apply_sanitize_rules(content);
    EXPECT_GT(received.size(), 8000u);
    EXPECT_EQ(whole.substr(0, received.size()), received);
}

TEST(LogCollection, SanitisingManyLogsAtOnceMatchesOneAtATime) {
    std::vector<CollectedLog> logs;
    for (int i = 0; i < 9; ++i) {
        std::string content;
        for (int line = 0; line < 200 * (i + 1); ++line) {
            content += "GET https://u" + std::to_string(line) + ":pw@h/x?token=" + std::to_string(i) + " /home/n" +
                       std::to_string(line) + "/f\n";
        }
        logs.push_back(CollectedLog{"l" + std::to_string(i) + ".log", content});
    }
    std::vector<std::string> expected;
    for (const auto& log : logs) expected.push_back(apply_sanitize_rules(log.content));
    sanitize_logs_blocking(logs);
    for (std::size_t i = 0; i < logs.size(); ++i) {
        EXPECT_EQ(logs[i].name, "l" + std::to_string(i) + ".log");
        EXPECT_EQ(logs[i].content, expected[i]);
    }
}

TEST(LogCollection, LogFileNames) {
    const std::pair<const char*, bool> cases[] = {
        {"agent.log", true}, {"agent.log.1", true}, {"agent.log.12", true}, {".log", true},
        {"agent.log.", false}, {"agent.log.1.gz", false}, {"x.log.old", false}, {"agent.LOG", false},
        {"agent.log.1a", false}, {"agent.txt", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(is_log_file_name(name), expected) << name;
}

}  // namespace
}  // namespace quorvale::agent::log_export
