#include "core/proto/ssh_server.h"

#include "core/proto/helpers.h"

namespace velmora::proto {
namespace {

using testing::expect_error;
using testing::read_text;

TEST(SshServer, DefaultRecord) {
  SshServer d = default_ssh_server();
  EXPECT_EQ(d.port, 22);
  EXPECT_EQ(d.auth, "agent");
  EXPECT_TRUE(d.name.empty() && d.host.empty() && d.user.empty() && d.identity_file.empty() &&
              d.password.empty() && d.description.empty());
}

TEST(SshServer, FieldIds) {
  const char* keys[] = {"name", "host",          "port",     "user",
                        "auth", "identity_file", "password", "description"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(ssh_server_field_id(keys[i]), i);
  EXPECT_EQ(ssh_server_field_id("Name"), 8u);
  EXPECT_EQ(ssh_server_field_id("nam"), 8u);
  EXPECT_EQ(ssh_server_field_id(std::string("name\0", 5)), 8u);
}

TEST(SshServer, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    SshServer expected;
  };
  SshServer full{"web", "10.0.0.2", 2222, "deploy", "password", "/k", "pw", "d"};
  SshServer short_array = default_ssh_server();
  short_array.name = "a";
  short_array.host = "h";
  short_array.port = 2222;
  SshServer odd_auth = default_ssh_server();
  odd_auth.auth = "Kerberos";
  SshServer port0 = default_ssh_server();
  port0.port = 0;
  SshServer port_max = default_ssh_server();
  port_max.port = 65535;
  const Case cases[] = {
      {"{}", default_ssh_server()},
      {"[]", default_ssh_server()},
      {R"({"Name":"x","PORT":"y","other":{"a":[1,{"b":null}]}})", default_ssh_server()},
      {R"(["a","h",2222])", short_array},
      {R"({"description":"d","password":"pw","identity_file":"/k","auth":"password",
           "user":"deploy","port":2222,"host":"10.0.0.2","name":"web"})",
       full},
      {R"(["web","10.0.0.2",2222,"deploy","password","/k","pw","d"])", full},
      {R"({"auth":"Kerberos"})", odd_auth},
      {R"({"port":0})", port0},
      {R"({"port":65535})", port_max},
  };
  for (const Case& c : cases) {
    Result<SshServer> s = read_text(c.text, read_ssh_server);
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(*s, c.expected) << c.text;
  }
}

TEST(SshServer, Refusals) {
  struct Case {
    const char* text;
    const char* piece;
  };
  const Case cases[] = {
      {R"({"port":65536})", "65536"},
      {R"({"port":-1})", "-1"},
      {R"({"port":-0})", "-0"},
      {R"({"port":22.0})", "22.0"},
      {R"({"port":2.2e1})", "2.2e1"},
      {R"({"port":"22"})", "string \"22\""},
      {R"({"port":null})", "null"},
      {R"({"host":null})", "null"},
      {R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {R"(["a","b",22,"u","agent","","","",""])", "invalid length 9"},
      {"null", "invalid type: null"},
      {"true", "invalid type"},
      {"5", "invalid type"},
      {R"("web")", "invalid type"},
  };
  for (const Case& c : cases) {
    expect_error(read_text(c.text, read_ssh_server), c.text, {c.piece, "at line 1 column"});
  }
}

TEST(SshServer, ListFromValue) {
  Result<std::vector<SshServer>> empty = read_text("[]", ssh_server_from_value);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  Result<std::vector<SshServer>> two = read_text(R"([{"name":"a"},["b"]])", ssh_server_from_value);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "a");
  EXPECT_EQ((*two)[1].name, "b");
  // One bad element fails the whole list, wherever it stands.
  for (const char* bad : {R"([{"name":"a"},null])", R"([true])", R"([{},"x"])", R"({})"}) {
    expect_error(read_text(bad, ssh_server_from_value), bad, {"invalid type"});
  }
}

}  // namespace
}  // namespace velmora::proto
