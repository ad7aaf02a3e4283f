// What operators of forwarding panels expect, through the routes in-process,
// with each relay (the system's socat and portfwd-relay): names and notes,
// where a forwarding listens and whom it lets in, export and import, live
// connections, traffic history.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "relay/relay_rule.h"
#include "service/refresh.h"
#include "service/traffic_history.h"
#include "support/server_fixture.h"
#include "support/test_support.h"
#include "sys/clock.h"
#include "sys/process_table.h"

namespace portfwd {
namespace {

using namespace support;
using json = nlohmann::ordered_json;
using fields = std::vector<std::pair<std::string, std::string>>;

// Runs each case once per relay: the parameter picks socat or portfwd-relay, and for portfwd-relay
// the build's relay directory is put first on PATH so that name resolves there before anywhere
// else.
class features : public server_fixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH");
    // Only portfwd-relay changes PATH; for socat the system's PATH stands as it was.
    if (std::string(GetParam()) == "portfwd-relay")
      ::setenv("PATH", (std::string(PORTFWD_RELAY_DIR) + ":" + saved_path_).c_str(), 1);
    // The fixture starts only after PATH is set, so the server it brings up runs with the chosen
    // relay's PATH.
    server_fixture::SetUp();
  }
  void TearDown() override {
    // The server goes down first, while PATH still names the relay directory, and only then is
    // PATH put back.
    server_fixture::TearDown();
    ::setenv("PATH", saved_path_.c_str(), 1);
  }
  // Posts form fields and parses the reply body as JSON; a body that is not JSON makes json::parse
  // throw and fails the test.
  json post(const std::string& path, const fields& f) {
    return json::parse(http_post(http_, path, f).body);
  }
  json get(const std::string& path) { return json::parse(http_get(http_, path).body); }
  fields forwarding(const std::string& local, fields extra = {},
                    const std::string& protocol = "tcp") {
    fields f{{"local_port", local},
             {"remote_host", "127.0.0.1"},
             {"remote_port", std::to_string(echo_.port())},
             {"protocol", protocol}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }
  // The command line of the first running process that entry_matches_relay ties to the port, or
  // empty when none matches; tests read the relay's arguments from it.
  std::string relay_command_line(const std::string& port) {
    for (const auto& p : scan_processes())
      if (entry_matches_relay(p, port)) return p.command_line;
    return {};
  }
  // The far end every forwarding points at; its port is the remote_port of each.
  echo_server echo_;
  std::string saved_path_;
};

// One plain forwarding and one with every optional field, checked in the reply's record, the
// relay's arguments, config.json, traffic through it, updates and metrics.
TEST_P(features, names_notes_and_listen_options_are_stored_and_passed_to_the_relay) {
  std::string plain = port(), named = port();
  ASSERT_EQ(post("/create_forwarding", forwarding(plain))["status"], "success");
  json r = post("/create_forwarding", forwarding(named, {{"name", "网页 后端"},
                                                         {"note", "给 <b> 组用"},
                                                         {"bind_address", "127.0.0.1"},
                                                         {"allow_from", "127.0.0.0/8"},
                                                         {"max_connections", "2"}}));
  ASSERT_EQ(r["status"], "success") << r.dump();
  json record = r["running_socats"][named];
  EXPECT_EQ(record["name"], "网页 后端");
  EXPECT_EQ(record["note"], "给 <b> 组用");
  EXPECT_EQ(record["max_connections"], "2");
  // A forwarding created without a name has no name key at all in its record.
  EXPECT_FALSE(r["running_socats"][plain].contains("name"));
  // A forwarding without them keeps today's vector and file shape.
  EXPECT_EQ(
      relay_command_line(plain).substr(relay_command_line(plain).find(' ') + 1),
      "TCP4-LISTEN:" + plain + ",reuseaddr,fork TCP4:127.0.0.1:" + std::to_string(echo_.port()));
  // Each listen option becomes a relay address option after reuseaddr,fork, in the order bind,
  // range, max-children, before the space that starts the target address.
  EXPECT_NE(relay_command_line(named).find("TCP4-LISTEN:" + named +
                                           ",reuseaddr,fork,bind=127.0.0.1,range=127.0.0.0/8,"
                                           "max-children=2 "),
            std::string::npos)
      << relay_command_line(named);
  json file = json::parse(read_file("config.json"))["forwardings"];
  // file[0] is the plain forwarding, stored with eight keys and no optional one; max_connections
  // is stored as a number though it was posted as text.
  EXPECT_EQ(file[0].size(), 8u);
  EXPECT_EQ(file[1]["name"], "网页 后端");
  EXPECT_EQ(file[1]["max_connections"], 2);
  // Data sent to the named forwarding's port comes back from the echo server unchanged.
  EXPECT_EQ(tcp_round_trip(std::stoi(named), "through"), "through");
  // An update without the fields keeps them; an empty one clears it.
  fields update = forwarding(named, {{"local_port_original", named}});
  ASSERT_EQ(post("/update_forwarding", update)["status"], "success");
  EXPECT_EQ(get("/list_forwardings")["running_socats"][named]["name"], "网页 后端");
  update.push_back({"note", ""});
  ASSERT_EQ(post("/update_forwarding", update)["status"], "success");
  // The cleared note leaves no key, the same as a note never given.
  EXPECT_FALSE(get("/list_forwardings")["running_socats"][named].contains("note"));
  // The metrics label carries the name as it was given, multibyte text included.
  EXPECT_NE(http_get(http_, "/metrics").body.find("name=\"网页 后端\""), std::string::npos);
}

TEST_P(features, options_that_cannot_be_used_are_refused_before_anything_starts) {
  std::string p = port();
  // The second case uses a name of exactly 64 characters, the most allowed, so only its
  // 501-character note is refused; both max_connections bounds cases sit one step outside 1 to
  // 10000.
  struct {
    fields extra;
    std::string protocol, message;
  } cases[] = {
      {{{"name", std::string(65, 'n')}}, "tcp", "名称最多 64 个字符"},
      {{{"name", std::string(64, 'n')}, {"note", std::string(501, 'x')}},
       "tcp",
       "备注最多 500 个字符"},
      {{{"bind_address", "192.0.2.99"}}, "tcp", "bind_address 192.0.2.99 不是本机的地址"},
      {{{"bind_address", "localhost"}}, "tcp", "bind_address 须为本机的一个 IPv4 地址"},
      {{{"allow_from", "10.0.0.0/33"}}, "tcp", "allow_from 须为一个 IPv4 地址或 CIDR 范围"},
      {{{"max_connections", "0"}}, "tcp", "max_connections 须为 1-10000 的整数"},
      {{{"max_connections", "10001"}}, "tcp", "max_connections 须为 1-10000 的整数"},
      {{{"max_connections", "5"}}, "udp", "max_connections 只用于 TCP 转发"},
  };
  for (const auto& c : cases) {
    json r = post("/create_forwarding", forwarding(p, c.extra, c.protocol));
    EXPECT_EQ(r["status"], "error");
    // rfind(message, 0) == 0 checks that the reply starts with the expected text; anything after
    // it is not checked.
    EXPECT_EQ(r["message"].get<std::string>().rfind(c.message, 0), 0u) << r["message"];
  }
  // All cases ask for the same port, and had any of them started its relay, the port would be in
  // use now.
  EXPECT_FALSE(is_port_in_use(p));
}

// A refused client is turned away by the relay; a bound address is the only
// one served; max_connections holds further clients back.
TEST_P(features, the_relay_enforces_where_and_whom_and_how_many) {
  std::string closed_range = port(), bound = port(), capped = port();
  ASSERT_EQ(post("/create_forwarding",
                 forwarding(closed_range, {{"allow_from", "10.0.0.0/8"}}))["status"],
            "success");
  ASSERT_EQ(
      post("/create_forwarding", forwarding(bound, {{"bind_address", "127.0.0.1"}}))["status"],
      "success");
  ASSERT_EQ(post("/create_forwarding", forwarding(capped, {{"max_connections", "1"}}))["status"],
            "success");
  tcp_connection refused(std::stoi(closed_range));
  EXPECT_TRUE(refused.closed_by_peer(3000));
  EXPECT_EQ(tcp_round_trip(std::stoi(bound), "bound"), "bound");
  {
    // 127.0.0.2 is an address of lo, but the relay listens on 127.0.0.1 only.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(bound)));
    a.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  // Held in an optional so reset() can close the first connection partway through the test.
  std::optional<tcp_connection> first(std::stoi(capped));
  ASSERT_TRUE(first->send_all("one"));
  ASSERT_EQ(first->receive(3), "one");
  tcp_connection second(std::stoi(capped));
  ASSERT_TRUE(second.send_all("two"));
  // With one connection allowed, the second connection's bytes wait unanswered for the whole
  // second.
  EXPECT_EQ(second.receive(3, 1000), "") << "held back while the first is open";
  first.reset();
  // Closing the first frees the one slot, and the waiting bytes come back within 5 s.
  EXPECT_EQ(second.receive(3, 5000), "two");
}

// Two open connections through one forwarding show up in the list, in the metrics gauge and in the
// health count, each as 2.
TEST_P(features, live_connections_are_listed_and_counted) {
  std::string p = port();
  ASSERT_EQ(post("/create_forwarding", forwarding(p))["status"], "success");
  tcp_connection a(std::stoi(p)), b(std::stoi(p));
  // Both connections are round-tripped first, so each is relayed end to end before the list is
  // read.
  ASSERT_TRUE(a.send_all("a") && b.send_all("b"));
  ASSERT_EQ(a.receive(1), "a");
  ASSERT_EQ(b.receive(1), "b");
  json c = get("/forwarding_connections?local_port=" + p);
  ASSERT_EQ(c["status"], "success");
  ASSERT_EQ(c["connections"].size(), 2u) << c.dump();
  for (const auto& conn : c["connections"])
    EXPECT_EQ(conn["client"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  // Only with socat must the since field be a number.
  if (std::string(GetParam()) == "socat") {
    EXPECT_TRUE(c["connections"][0]["since"].is_number());
  }
  // The gauge line is matched whole: these labels in this order, the value 2 and its newline.
  EXPECT_NE(http_get(http_, "/metrics")
                .body.find("portfwd_forwarding_connections{local_port=\"" + p +
                           "\",protocol=\"tcp\",remote=\"127.0.0.1:" +
                           std::to_string(echo_.port()) + "\"} 2\n"),
            std::string::npos);
  EXPECT_EQ(get("/forwarding_health")["forwarding_health"][p]["connections"], 2);
}

// Every TEST_P here runs under both relays; portfwd-relay is named portfwd_relay since gtest
// parameter names take only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(relays, features, ::testing::Values("socat", "portfwd-relay"),
                         [](const auto& info) {
                           return std::string(info.param) == "socat" ? "socat" : "portfwd_relay";
                         });

// Export and the import's preview (the page applies what is confirmed).
class transfer : public server_fixture {
 protected:
  json post(const std::string& path, const fields& f) {
    return json::parse(http_post(http_, path, f).body);
  }
  // The target of every forwarding in these tests.
  echo_server echo_;
};

// Three forwardings exist before the export; the preview then classes eleven imported entries
// against them and must leave config.json as it was.
TEST_F(transfer, export_is_config_json_and_the_preview_tells_new_same_conflict_invalid) {
  std::string kept = port(), changed = port(), fresh = port(), busy = port(), renamed = port(),
              socket_held = port(), twice = port();
  // kept, changed and renamed are in the table; fresh, busy, socket_held and twice are not.
  for (const std::string& p : {kept, changed, renamed})
    ASSERT_EQ(post("/create_forwarding", {{"local_port", p},
                                          {"remote_host", "127.0.0.1"},
                                          {"remote_port", std::to_string(echo_.port())},
                                          {"protocol", "tcp"}})["status"],
              "success");
  // Waits up to 10 s for refresh work to end before the export is read.
  ASSERT_TRUE(wait_for_refreshes(std::chrono::seconds(10)));
  http_reply exported = http_get(http_, "/export");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.headers["content-disposition"],
            "attachment; filename=\"portfwd-forwardings.json\"");
  // The export is config.json byte for byte.
  EXPECT_EQ(exported.body, read_file("config.json"));
  start_stand_in(busy);  // a relay of nobody's forwarding holds it
  // A program that holds its port without naming it on its command line.
  int holder = listen_on_any_address(std::stoi(socket_held));
  ASSERT_GE(holder, 0);
  std::string e = std::to_string(echo_.port());
  // Entries in order: kept as is, changed with another remote host, fresh as new UDP, busy held by
  // a stray relay, an sctp entry, renamed with other status and name, socket_held held by a bare
  // socket, twice given twice, a 100-character name, and the control port.
  std::string document =
      R"({"forwardings": [
    {"protocol": "tcp", "local_port": )" +
      kept + R"(, "remote_host": "127.0.0.1", "remote_port": )" + e + R"(, "status": "running"},
    {"protocol": "tcp", "local_port": )" +
      changed + R"(, "remote_host": "127.0.0.2", "remote_port": )" + e + R"(, "status": "running"},
    {"protocol": "udp", "local_port": )" +
      fresh + R"(, "remote_host": "127.0.0.1", "remote_port": )" + e +
      R"(, "status": "stopped", "name": "新的"},
    {"protocol": "tcp", "local_port": )" +
      busy + R"(, "remote_host": "127.0.0.1", "remote_port": )" + e + R"(, "status": "running"},
    {"protocol": "sctp", "local_port": 1, "remote_host": "h", "remote_port": 2, "status": "running"},
    {"protocol": "tcp", "local_port": )" +
      renamed + R"(, "remote_host": "127.0.0.1", "remote_port": )" + e +
      R"(, "status": "stopped", "name": "改了名"},
    {"protocol": "tcp", "local_port": )" +
      socket_held + R"(, "remote_host": "127.0.0.1", "remote_port": )" + e + R"(, "status": "running"},
    {"protocol": "tcp", "local_port": )" +
      twice + R"(, "remote_host": "127.0.0.1", "remote_port": )" + e + R"(, "status": "running"},
    {"protocol": "tcp", "local_port": )" +
      twice + R"(, "remote_host": "127.0.0.1", "remote_port": )" + e + R"(, "status": "running"},
    {"protocol": "tcp", "local_port": )" +
      std::to_string(free_port()) + R"(, "remote_host": "127.0.0.1", "remote_port": )" + e +
      R"(, "status": "running", "name": ")" + std::string(100, 'n') + R"("},
    {"protocol": "tcp", "local_port": )" +
      std::to_string(http_) + R"(, "remote_host": "127.0.0.1", "remote_port": )" + e +
      R"(, "status": "running"}]})";
  json preview = post("/import_preview", {{"document", document}});
  ASSERT_EQ(preview["status"], "success") << preview.dump();
  std::vector<std::string> kinds;
  for (const auto& item : preview["items"]) kinds.push_back(item["kind"]);
  // changed's other remote host makes a conflict, while renamed's other status and name only make
  // a change; the second twice entry is the invalid one, the first counts as new.
  EXPECT_EQ(kinds, (std::vector<std::string>{"same", "conflict", "new", "conflict", "invalid",
                                             "changed", "conflict", "new", "invalid", "invalid",
                                             "conflict"}));
  const json& items = preview["items"];
  EXPECT_EQ(items[1]["reason_code"], "port_in_table");
  EXPECT_EQ(items[2]["name"], "新的");
  EXPECT_EQ(items[3]["reason"], "端口 " + busy + " 已经被占用");
  EXPECT_EQ(items[3]["reason_code"], "port_in_use");
  EXPECT_EQ(items[4]["reason_code"], "bad_protocol");
  // changes lists the differing fields, status before name.
  EXPECT_EQ(items[5]["changes"], json::array({"status", "name"}));
  EXPECT_EQ(items[6]["reason_code"], "port_in_use") << "held by a socket, not a command line";
  EXPECT_EQ(items[8]["reason_code"], "duplicate_port");
  EXPECT_EQ(items[9]["reason_code"], "too_long");
  // Even the control server's own port is reported as in use.
  EXPECT_EQ(items[10]["reason_code"], "port_in_use") << "the control port itself";
  ::close(holder);
  // Nothing changed.
  EXPECT_EQ(read_file("config.json"), exported.body);
  // Bad JSON, a document without a forwardings key, and an entry missing required fields each fail
  // the whole preview.
  for (const char* bad :
       {"{not json", R"({"other": []})", R"({"forwardings": [{"local_port": 1}]})"}) {
    json r = post("/import_preview", {{"document", bad}});
    EXPECT_EQ(r["status"], "error") << bad;
    EXPECT_EQ(r["message"].get<std::string>().rfind("导入失败: ", 0), 0u) << r["message"];
  }
}

// Two samples 60 s apart bracket one transfer, giving one minute rate and one day total; a final
// sample then writes the history file, which is read back.
TEST_F(transfer, traffic_history_keeps_minute_rates_and_days_across_a_restart) {
  std::string p = port();
  ASSERT_EQ(post("/create_forwarding", {{"local_port", p},
                                        {"remote_host", "127.0.0.1"},
                                        {"remote_port", std::to_string(echo_.port())},
                                        {"protocol", "tcp"}})["status"],
            "success");
  // Wall time decides the day and steady time the interval; both are moved forward together.
  auto t0 = std::chrono::system_clock::now();
  auto s0 = std::chrono::steady_clock::now();
  sample_traffic_history({t0, s0});
  std::string payload(600000, 'h');
  // A 600000-byte payload goes through the forwarding to the echo server and all of it comes back.
  ASSERT_EQ(tcp_round_trip(std::stoi(p), payload, 10000).size(), payload.size());
  sample_traffic_history({t0 + std::chrono::seconds(60), s0 + std::chrono::seconds(60)});
  json h = json::parse(http_get(http_, "/traffic_history?local_port=" + p).body)["history"];
  ASSERT_EQ(h["minutes"].size(), 1u);
  // Read once and written once each way: 4 x 600000 bytes in a minute.
  EXPECT_NEAR(h["minutes"][0].get<double>(), 4.0 * 600000 / 60, 4.0 * 600000 / 60 * 0.05);
  ASSERT_EQ(h["days"].size(), 1u);
  // The bytes count on the day of the sample that saw them, the next day
  // when the test runs in the last minute before midnight.
  EXPECT_EQ(h["days"][0]["day"],
            utc_text(std::chrono::system_clock::to_time_t(t0 + std::chrono::seconds(60)),
                     "%Y-%m-%d"));
  // The day's in total is at least the payload read in each direction, 2 x 600000 = 1200000 bytes.
  EXPECT_GE(h["days"][0]["in"].get<std::uint64_t>(), 2u * 600000);
  json all = json::parse(http_get(http_, "/traffic_history").body)["rates"];
  // The view of all forwardings holds exactly one rate for this port.
  EXPECT_EQ(all[p].size(), 1u);
  {
    table_guard lock;  // the shutdown's last sample; samples write at most once a minute
    // Stamped 61 s after the first sample, one second after the last one.
    finish_traffic_history({t0 + std::chrono::seconds(61), s0 + std::chrono::seconds(61)});
  }
  json stored = json::parse(read_file(HISTORY_FILE));
  // The file keeps each port's days as [day, in] pairs, matching what the route reported.
  EXPECT_EQ(stored["days"][p][0][0], h["days"][0]["day"]);
  EXPECT_EQ(stored["days"][p][0][1], h["days"][0]["in"]);
}

}  // namespace
}  // namespace portfwd
