#include "client/logging/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace lt::logging {

namespace {

struct RedactCase {
    std::string input;
    std::string expected;
};

template <std::size_t N>
void check(const RedactCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redact_secrets(c.input), c.expected);
    }
}

const std::string hex64(64, 'a');

TEST(RedactSecrets, UrlQueries) {
    const RedactCase cases[] = {
        {"https://host/path?page=2&sort=name rest", "https://host/path?<redacted> rest"},
        {"GET https://host/c/0f3a?X-Amz-Signature=9f86d081884c7d65 failed",
         "GET https://host/c/0f3a?<redacted> failed"},
        // The fragment goes with the query; a delimiter ends both and is written again.
        {"https://h/p?a=1#top x", "https://h/p?<redacted> x"},
        {"(see https://h/p?a=1)", "(see https://h/p?<redacted>)"},
        {"\"https://h/p?a=1\"", "\"https://h/p?<redacted>\""},
        // ',' is no URL delimiter: the query runs up to the space.
        {"see https://a/x?q=1&r=2, done", "see https://a/x?<redacted> done"},
        // A delimiter right after "://" keeps the URL open.
        {"http:// x?y", "http:// x?<redacted>"},
        // A '?' in prose is kept, with or without a URL elsewhere.
        {"is it done? yes", "is it done? yes"},
        {"fetched https://h/p done? yes", "fetched https://h/p done? yes"},
        {"two https://a/?x https://b/?y", "two https://a/?<redacted> https://b/?<redacted>"},
    };
    check(cases);
}

TEST(RedactSecrets, WordsAfterMarkers) {
    const RedactCase cases[] = {
        {"Authorization: Bearer abc123", "Authorization: Bearer <redacted>"},
        {"BEARER abc123", "BEARER <redacted>"},
        {"Bearer  abc123", "Bearer  abc123"},  // two spaces
        {"Bearer:abc123", "Bearer:abc123"},
        {"Bearer: abc123", "Bearer: abc123"},
        {"token=s3cr3t&page=2", "token=<redacted>&page=2"},
        {"Token=s3cr3t", "Token=<redacted>"},
        {"token=", "token="},
        {"token===", "token==="},
        {"mykey=s3cr3t", "mykey=s3cr3t"},
        {"password: hunter2", "password: <redacted>"},
        {"{\"api_key\": \"abc123\"}", "{\"api_key\": \"<redacted>\"}"},
        // The run between the key's closing quote and the value's opening quote is five bytes.
        {"{\"api_key\" : \"abc123\"}", "{\"api_key\" : \"abc123\"}"},
        {"token abc123", "token abc123"},
        {"tokens: abc123", "tokens: abc123"},
        {"SessionToken: abc", "SessionToken: <redacted>"},
        {"X-Amz-Credential=AKIA/2026", "X-Amz-Credential=<redacted>"},
        {"a  :  b", "a  :  b"},
    };
    check(cases);
}

// A value after "key: " runs to the end of its line, a quoted one to its closing quote, a token
// after "Bearer " or in "key=value" to the next blank, quote, ',', '&' or ';': no part of a
// secret holding blanks or punctuation reaches the log.
TEST(RedactSecrets, WholeValueAfterMarker) {
    const RedactCase cases[] = {
        {"password: correct horse battery", "password: <redacted>"},
        {"password: pa.ss@w0rd! next\nline two", "password: <redacted>\nline two"},
        {"password: a b\r\nnext", "password: <redacted>\r\nnext"},
        {"Authorization: Bearer eyJh.eyJz.c2ln", "Authorization: Bearer <redacted>"},
        {"Authorization: Basic dXNlcjpwdw== trailing", "Authorization: Basic <redacted>"},
        {"authorization: dXNlcjpwdw==", "authorization: <redacted>"},
        {"Proxy-Authorization: Basic a2V5", "Proxy-Authorization: Basic <redacted>"},
        {"Cookie: session=abc; theme=dark", "Cookie: <redacted>"},
        {"Set-Cookie: sid=abc; Path=/; HttpOnly\nnext", "Set-Cookie: <redacted>\nnext"},
        {"Bearer\tabc.def rest", "Bearer\t<redacted> rest"},
        {"token=abc.def@x!y&page=2", "token=<redacted>&page=2"},
        {"secret=a.b;path=/", "secret=<redacted>;path=/"},
        {"password: a.b, user: bob", "password: <redacted>"},
        {"{\"api_key\": \"a.b@c!\", \"n\": 1}", "{\"api_key\": \"<redacted>\", \"n\": 1}"},
        {"{\"password\":\"correct horse, battery\",\"n\":1}",
         "{\"password\":\"<redacted>\",\"n\":1}"},
        {"token=\"a b c\" rest", "token=\"<redacted>\" rest"},
        {"key: 'x.y' rest", "key: '<redacted>' rest"},
        {"password: p\u00e4ssw\u00f6rd ok", "password: <redacted>"},
        {"password: a.b\u00a0ok", "password: <redacted>"},
        {"token: password: s.ecret", "token: <redacted>"},
    };
    check(cases);
}

// The keys of sign-in, cookies and other services, and a URL's user and password.
TEST(RedactSecrets, CredentialsOfEveryKind) {
    const RedactCase cases[] = {
        {R"({"code":"Qw3rty","codeVerifier":"v-1.x"})",
         R"({"code":"<redacted>","codeVerifier":"<redacted>"})"},
        {"state=abc&code=def", "state=<redacted>&code=<redacted>"},
        {"refresh_token: r.1\nid_token: i.2", "refresh_token: <redacted>\nid_token: <redacted>"},
        {"client_secret=s apikey=k passwd=p pwd=q",
         "client_secret=<redacted> apikey=<redacted> passwd=<redacted> pwd=<redacted>"},
        {"https://user:pw@host.example/path?x=1 next",
         "https://<redacted>@host.example/path?<redacted> next"},
        {"API server https://ada:s3cret@api.example, account site https://acct.example",
         "API server https://<redacted>@api.example, account site https://acct.example"},
        {"fetch https://a@b:c@host/x", "fetch https://<redacted>@host/x"},
        // An '@' after the host is not user info.
        {"mail https://host/u@v done", "mail https://host/u@v done"},
    };
    check(cases);
}

TEST(RedactSecrets, KeyLikeWords) {
    const RedactCase cases[] = {
        {"digest " + hex64, "digest <redacted>"},
        {std::string(31, 'f'), std::string(31, 'f')},
        {std::string(32, 'F'), "<redacted>"},
        {"sha/" + std::string(32, '0'), "<redacted>"},
        {"aB3dE5gH7jK9mN1pQ3sT5vW7", "<redacted>"},                    // 24, both cases and a digit
        {"aB3dE5gH7jK9mN1pQ3sT5vW", "aB3dE5gH7jK9mN1pQ3sT5vW"},        // 23
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},  // no digit, one case
        // base64 with '+' or a final '=': the whole word counts, though no segment qualifies.
        {"ab/CD+ef/12gh/IJ34/kl56x", "<redacted>"},
        {"ab/CDxef/12gh/IJ34/kl56x==", "<redacted>"},
        {"ab/CD+ef/12gh/IJ34/kl56", "ab/CD+ef/12gh/IJ34/kl56"},  // 23
        {"ab/CDxef/12gh/IJ34/kl56xy", "ab/CDxef/12gh/IJ34/kl56xy"},
        {"build 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b ready",
         "build 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b ready"},
        {"launcher 0.2.6 ready", "launcher 0.2.6 ready"},
    };
    check(cases);
}

TEST(RedactSecrets, CleanTextIsHandedBackAsIs) {
    std::string text(200, ' ');
    text += "nothing to hide here";
    const char* buffer = text.data();
    std::string out = redact_secrets(std::move(text));
    EXPECT_EQ(out.data(), buffer);
}

TEST(RedactSecrets, SensitiveKeys) {
    for (const char* key : {"key",           "token",         "secret",          "api_key",
                            "password",      "depot_key",     "signature",       "access_token",
                            "sessiontoken",  "session_token", "x-amz-signature", "x-amz-credential",
                            "Password",      "SessionToken",  "X-Amz-Signature", "code",
                            "codeVerifier",  "state",         "refresh_token",   "id_token",
                            "client_secret", "apikey",        "passwd",          "pwd",
                            "Authorization", "Cookie"}) {
        EXPECT_TRUE(is_sensitive_key(key)) << key;
    }
    for (const char* word : {"tokens", "my_token", "", "keys", "pass", "codes"})
        EXPECT_FALSE(is_sensitive_key(word)) << word;
}

TEST(RedactSecrets, MixedCaseAndDigit) {
    EXPECT_TRUE(has_mixed_case_and_digit("a-B_3"));
    EXPECT_FALSE(has_mixed_case_and_digit("ab3"));
    EXPECT_FALSE(has_mixed_case_and_digit("AB3"));
    EXPECT_FALSE(has_mixed_case_and_digit("aBc"));
}

}  // namespace
}  // namespace lt::logging
