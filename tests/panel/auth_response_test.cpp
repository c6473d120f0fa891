/*
 * Checks how a panel login reply becomes a session user in two steps. read_auth_response takes the
 * JSON strictly and fails as a whole on a wrong type, a repeated key or trailing text.
 * panel_session_user then shapes what was read: it derives the role, caps the rank and drops
 * unknown permissions, unknown roles and refused avatar addresses without an error. Apart from the
 * strict-reading table, tests build replies with read_with, so a row holds little more than the
 * member under test.
 */
#include "panel/auth_response.h"

#include <gtest/gtest.h>

namespace quilm::panel {
namespace {

std::expected<VelmoraAuthResponse, std::string> read_with(std::string_view members) {
  // members is pasted directly after the username, so it must begin with a comma when it is not
  // empty.
  return read_auth_response(std::string(R"({"username":"ann")") + std::string(members) + "}");
}

TEST(AuthResponseId, IntegersAndDigitTexts) {
  struct Case {
    const char* member;
    std::optional<std::string> id;  // none: unreadable
    const char* error = "";
  };
  // Digit texts may carry a leading plus and zeros, and the id comes out normalised: "+007" gives
  // "7". Numbers and texts share the u64 top, 18446744073709551615; one more is refused in both
  // forms. 7.0 is refused although its value is whole.
  const Case cases[] = {
      {R"("id":7)", "7"},
      {R"("id":0)", "0"},
      {R"("id":"+007")", "7"},
      {R"("id":"42")", "42"},
      {R"("id":18446744073709551615)", "18446744073709551615"},
      {R"("id":"18446744073709551615")", "18446744073709551615"},
      {R"("id":-1)", std::nullopt, "negative id"},
      {R"("id":1.5)", std::nullopt},
      {R"("id":7.0)", std::nullopt},
      {R"("id":18446744073709551616)", std::nullopt},
      {R"("id":"18446744073709551616")", std::nullopt, "invalid id string: 18446744073709551616"},
      {R"("id":"7a")", std::nullopt, "invalid id string: 7a"},
      {R"("id":"+")", std::nullopt, "invalid id string: +"},
      {R"("id":"")", std::nullopt, "invalid id string: "},
      {R"("id":"-7")", std::nullopt, "invalid id string: -7"},
      {R"("id":" 7")", std::nullopt, "invalid id string:  7"},
      {R"("id":null)", std::nullopt},
      {R"("id":true)", std::nullopt},
      {R"("unused":1)", std::nullopt, "missing field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const auto reply = read_with(std::string(",") + c.member);
    if (c.id) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(panel_session_user(*reply).id, *c.id);
    } else {
      ASSERT_FALSE(reply);
      // An empty expected text means that only the failure is checked, not its wording.
      if (*c.error) {
        EXPECT_EQ(reply.error(), c.error);
      }
    }
  }
}

TEST(AuthResponseShape, StrictReading) {
  struct Case {
    const char* body;
    bool readable;
  };
  // null is accepted for rank, vip, donator_tier, avatar_url and access_token but not for
  // username, permissions or server_roles. JSON whitespace may surround the object, while a byte
  // order mark before it may not. Unknown members are skipped with whatever they nest, and a
  // repeated key fails even inside server_roles.
  const Case cases[] = {
      {R"({"id":1,"username":"a"})", true},
      {" \n{\"id\":1,\"username\":\"a\"}\t\r\n", true},
      {R"({"id":1,"username":"a","rank":null,"vip":null,"donator_tier":null,"avatar_url":null,"access_token":null})",
       true},
      {R"({"id":1,"username":"a","other":{"deep":[null,{"id":"x"}]}})", true},
      {R"({"id":1,"username":"a","id":2})", false},
      {R"({"id":1,"username":"a","vip":true,"vip":false})", false},
      {R"({"id":1,"username":"a","server_roles":{"s":"owner","s":"admin"}})", false},
      {R"({"id":1,"username":null})", false},
      {R"({"id":1})", false},
      {R"({"id":1,"username":"a","permissions":null})", false},
      {R"({"id":1,"username":"a","permissions":["mods.manage",5]})", false},
      {R"({"id":1,"username":"a","server_roles":null})", false},
      {R"({"id":1,"username":"a","server_roles":{"s":1}})", false},
      {R"({"id":1,"username":"a","rank":-1})", false},
      {R"({"id":1,"username":"a","rank":4294967296})", false},
      {R"({"id":1,"username":"a","vip":1})", false},
      {R"({"id":1,"username":"a"}{})", false},
      {R"({"id":1,"username":"a"} x)", false},
      {"\xEF\xBB\xBF{\"id\":1,\"username\":\"a\"}", false},
      {"", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_auth_response(c.body).has_value(), c.readable);
  }
}

TEST(AuthResponseRank, RoleFromTheUncappedRank) {
  struct Case {
    const char* member;
    const char* role;
    std::optional<std::uint32_t> rank;
  };
  // Ranks from 5 are admin and from 7 owner. The reported rank stops at 10, so 12 gives owner with
  // rank 10, and an absent or null rank gives member with no rank rather than 0.
  const Case cases[] = {
      {"", "member", std::nullopt},
      {R"(,"rank":null)", "member", std::nullopt},
      {R"(,"rank":0)", "member", 0},
      {R"(,"rank":4)", "member", 4},
      {R"(,"rank":5)", "admin", 5},
      {R"(,"rank":6)", "admin", 6},
      {R"(,"rank":7)", "owner", 7},
      {R"(,"rank":12)", "owner", 10},
      {R"(,"rank":4294967295)", "owner", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const auto reply = read_with(std::string(R"(,"id":1)") + c.member);
    ASSERT_TRUE(reply) << reply.error();
    const SessionUser user = panel_session_user(*reply);
    EXPECT_EQ(user.role, c.role);
    EXPECT_EQ(user.rank, c.rank);
  }
}

TEST(AuthResponseFilters, KnownPermissionsAndRolesOnly) {
  // Names are compared exactly: other case or a trailing space drops an entry. Kept permissions
  // stay in order with their duplicates, and a server key may be empty or hold a space.
  const auto reply = read_with(
      R"(,"id":1,"permissions":["dashboard.view","Dashboard.view","server.launch ","rcon.access","dashboard.view"],)"
      R"("server_roles":{"":"member","a b":"owner","x":"Owner","y":"moderator","z":"guest"})");
  ASSERT_TRUE(reply) << reply.error();
  const SessionUser user = panel_session_user(*reply);
  EXPECT_EQ(user.permissions, (std::vector<std::string>{"dashboard.view", "rcon.access", "dashboard.view"}));
  EXPECT_EQ(user.server_roles,
            (std::map<std::string, std::string>{{"", "member"}, {"a b", "owner"}, {"y", "moderator"}}));

  // A null vip reads as false, and a list without a known permission ends up empty instead of
  // failing the reply.
  const auto none = read_with(R"(,"id":1,"permissions":["root"],"vip":null)");
  ASSERT_TRUE(none);
  EXPECT_TRUE(panel_session_user(*none).permissions.empty());
  EXPECT_FALSE(panel_session_user(*none).vip);
}

TEST(AuthResponseAvatar, PrefixAndParsedHost) {
  struct Case {
    const char* url;
    bool kept;
  };
  const Case cases[] = {
      {"https://cdn.example/a.png", true},
      {"https://10.0.0.1/a.png", true},
      {"http://localhost/a.png", true},
      {"http://localhost:5173/a.png", true},
      {"http://127.0.0.1:8080/a.png", true},
      {"http://127.0.0.1", true},
      {"http://localhost.evil.example/a.png", false},
      {"http://localhost@evil.example/a.png", false},
      {"http://localhost:x@evil.example/a.png", false},
      {"http://127.0.0.1.evil.example/a.png", false},
      {"http://127.0.0.1:80@evil.example/", false},
      {"http://localhostevil.example/", false},
      {"http://cdn.example/a.png", false},
      {"http://192.168.1.2/a.png", false},
      {"HTTPS://cdn.example/a.png", false},
      {"Http://localhost/a.png", false},
      {"https://", false},
      {"http://localhost:99999/", false},
      {"ftp://cdn.example/a.png", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(avatar_url_allowed(c.url), c.kept);
    const auto reply = read_with(std::string(R"(,"id":1,"avatar_url":")") + c.url + "\"");
    // A refused address does not fail the reply; only the avatar is left out.
    ASSERT_TRUE(reply);
    EXPECT_EQ(panel_session_user(*reply).avatar_url,
              c.kept ? std::optional<std::string>(c.url) : std::nullopt);
  }
}

}  // namespace
}  // namespace quilm::panel
