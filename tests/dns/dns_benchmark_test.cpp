// The DNS benchmark's ranking and result form: every success counts before
// speed, candidates without a success are never recommended, ties keep
// catalog order, and bootstrap recommendations are IPv4 servers only.
#include "dns/dns_benchmark.h"

#include <gtest/gtest.h>

#include "json_test_util.h"

namespace {

dns_benchmark_result result(const char *server, uint64_t ok, std::optional<double> avg, uint64_t index,
                            const char *type = "doh") {
  dns_benchmark_result r;
  r.type = type;
  r.server = server;
  r.successful_requests = ok;
  r.total_requests = 3;
  r.average_latency_ms = avg;
  r.index = index;
  return r;
}

std::string order(const std::vector<dns_benchmark_result> &list) {
  std::string out;
  for (const auto &r : list) out += (out.empty() ? "" : " ") + r.server;
  return out;
}

}  // namespace

TEST(DnsBenchmarkRanking, SuccessesThenLatencyThenCatalogOrder) {
  std::vector<dns_benchmark_result> list = {
      result("silent", 0, std::nullopt, 0), result("fast-2of3", 2, 10.0, 1), result("slow-3of3", 3, 300.0, 2),
      result("tie-b", 3, 50.0, 4),          result("tie-a", 3, 50.0, 3),     result("silent-2", 0, std::nullopt, 5)};
  dns_benchmark_rank(list);
  EXPECT_EQ(order(list), "tie-a tie-b slow-3of3 fast-2of3 silent silent-2");
  auto best = dns_benchmark_pick_best(list, false);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->server, "tie-a");

  std::vector<dns_benchmark_result> none = {result("a", 0, std::nullopt, 0), result("b", 0, std::nullopt, 1)};
  EXPECT_FALSE(dns_benchmark_pick_best(none, false));
  EXPECT_FALSE(dns_benchmark_pick_best({}, false));

  // A faster bootstrap result that is not an IPv4 server is measured, not recommended.
  std::vector<dns_benchmark_result> bootstrap = {result("dns.fast.test", 3, 5.0, 0),
                                                 result("127.0.0.9:5353", 3, 9.0, 1)};
  best = dns_benchmark_pick_best(bootstrap, true);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->server, "127.0.0.9:5353");
}

TEST(DnsBenchmarkRanking, ResultForm) {
  EXPECT_EQ(compact(dns_benchmark_result_json(result("s", 0, std::nullopt, 0)).get()),
            R"j({"type":"doh","server":"s","successful_requests":0,"total_requests":3,"average_latency_ms":null,"status":"failed"})j");
  EXPECT_EQ(compact(dns_benchmark_result_json(result("s", 3, 12.5, 0)).get()),
            R"j({"type":"doh","server":"s","successful_requests":3,"total_requests":3,"average_latency_ms":12.5,"status":"working"})j");
  json_ptr partial = dns_benchmark_result_json(result("s", 1, 7.0, 0));
  EXPECT_STREQ(json_object_get_string(json_object_object_get(partial.get(), "status")), "partial");
}
