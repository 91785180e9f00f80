#include "client/model/account.h"

#include <gtest/gtest.h>

#include "client/model/test_support.h"

namespace lt::model {
namespace {

using testing::check_cases;

TEST(ModelAccount, AccountUser) {
    check_cases<AccountUser>({
        {R"({"id":"u1","email":"a@b.c","displayName":null,"role":""})", ""},
        {R"({"id":"u1","email":"a@b.c","displayName":"Ada","role":"admin"})", ""},
        {R"({"role":"admin","email":"a@b.c","id":"u1","display_name":"x"})",
         R"({"id":"u1","email":"a@b.c","displayName":null,"role":"admin"})"},
        // The array form needs only id and e-mail.
        {R"(["u1","a@b.c"])", R"({"id":"u1","email":"a@b.c","displayName":null,"role":""})"},
        {R"(["u1"])",
         "invalid length 1, expected struct AccountUser with 4 elements at line 1 column 6"},
        {R"({"id":"u1","email":"a@b.c","role":null})",
         "invalid type: null, expected a string at line 1 column 38"},
        {R"({"displayName":"Ada"})", "missing field `id` at line 1 column 21"},
        {R"({"id":"u1","id":"u2","email":"e"})", "duplicate field `id` at line 1 column 15"},
    });
}

TEST(ModelAccount, StoredSession) {
    Credentials c{"tok", {"u1", "a@b.c", std::nullopt, ""}};
    std::string out;
    serialize_credentials(out, c);
    EXPECT_EQ(out,
              R"({"token":"tok","user":{"id":"u1","email":"a@b.c","displayName":null,"role":""}})");
    auto back = deserialize_credentials(out + "\n");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);

    auto no_role = deserialize_credentials(R"({"token":"t","user":{"id":"u","email":"e"}})");
    ASSERT_TRUE(no_role);
    EXPECT_EQ(no_role->user.role, "");

    struct Bad {
        std::string_view text, message;
    };
    const Bad bad[] = {
        {R"({"token":"t","user":{"id":"u"}})", "missing field `email` at line 1 column 30"},
        {R"({"token":"t","user":{}})", "missing field `id` at line 1 column 22"},
        {R"({"user":{"id":"u","email":"e"}})", "missing field `token` at line 1 column 31"},
        {R"({"token":"t","user":{"id":"u","email":"e"}} x)",
         "trailing characters at line 1 column 45"},
        {R"(["t"])",
         "invalid length 1, expected struct Credentials with 2 elements at line 1 column 5"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(std::string(b.text));
        auto r = deserialize_credentials(b.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, b.message);
    }
}

TEST(ModelAccount, SignInAnswers) {
    auto login = parse_login_response(
        R"({"sessionToken":"s","user":{"id":"u","email":"e","displayName":"D"},"extra":1})");
    ASSERT_TRUE(login) << login.error().message;
    EXPECT_EQ(*login, (LoginResponse{"s", {"u", "e", "D", ""}}));
    EXPECT_EQ(parse_login_response(R"({"session_token":"s","user":{"id":"u","email":"e"}})")
                  .error()
                  .message,
              "missing field `sessionToken` at line 1 column 51");

    auto failure = parse_failure(R"({"error":{"code":"bad_password","message":"Wrong."}})");
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (Failure{{"bad_password", "Wrong."}}));
    EXPECT_EQ(parse_failure(R"({"error":{"code":"x"}})").error().message,
              "missing field `message` at line 1 column 21");
    EXPECT_EQ(parse_failure(R"([])").error().message,
              "invalid length 0, expected struct Failure with 1 element at line 1 column 2");
}

TEST(ModelAccount, ShortArraysOfTheReadOnlyBodies) {
    EXPECT_EQ(parse_login_response(R"(["s"])").error().message,
              "invalid length 1, expected struct LoginResponse with 2 elements at line 1 column 5");
    EXPECT_EQ(parse_failure(R"([["c"]])").error().message,
              "invalid length 1, expected struct FailureBody with 2 elements at line 1 column 6");
    EXPECT_EQ(parse_api_error(R"(["c"])").error().message,
              "invalid length 1, expected struct ApiError with 2 elements at line 1 column 5");
    EXPECT_EQ(parse_api_error(R"(["c","m"])"), (Error{"c", "m"}));
    EXPECT_EQ(parse_api_error(R"({"code":5,"message":"m"})").error().message,
              "invalid type: integer `5`, expected a string at line 1 column 9");
}

TEST(ModelAccount, Me) {
    check_cases<Me>({
        {R"({"user_id":"u","email":"e","display_name":"Ada","staff":true})", ""},
        {R"({"user_id":"u","email":"e","staff":false})",
         R"({"user_id":"u","email":"e","display_name":null,"staff":false})"},
        {R"({"user_id":"u","email":"e","display_name":null,"staff":false,"displayName":"x"})",
         R"({"user_id":"u","email":"e","display_name":null,"staff":false})"},
        {R"(["u","e",null,true])",
         R"({"user_id":"u","email":"e","display_name":null,"staff":true})"},
        {R"(["u","e"])", "invalid length 2, expected struct Me with 4 elements at line 1 column 9"},
        {R"({"user_id":"u","email":"e"})", "missing field `staff` at line 1 column 27"},
        {R"({"user_id":"u","email":"e","staff":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 36"},
        {R"({"user_id":"u","email":"e","staff":true,"staff":true})",
         "duplicate field `staff` at line 1 column 47"},
    });
}

TEST(ModelAccount, ApiErrorBody) {
    auto e = parse_api_error(R"({"code":"not_found","message":"No such product.","detail":[1]})");
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(*e, (Error{"not_found", "No such product."}));
    EXPECT_EQ(parse_api_error(R"({"message":"m"})").error().message,
              "missing field `code` at line 1 column 15");
    EXPECT_EQ(parse_api_error(R"({"code":"a","code":"b","message":"m"})").error().message,
              "duplicate field `code` at line 1 column 18");
}

}  // namespace
}  // namespace lt::model
