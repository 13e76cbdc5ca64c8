// worker_test.cpp: what the CDN worker hands to the engine of a configuration answer, and how it
// reads the engine's lease of samples.
#include "cdn_worker/worker.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quorvale::agent::cdn_worker {
namespace {

// Each answer is parsed and turned into a map of texts. Camel-case and snake-case members land
// under the same key; a string is taken without its quotes, while other JSON is serialized, so [1,
// 2] becomes "[1,2]" and null becomes "null".
TEST(CdnWorkerConfig, AnswerMembersBecomeTextsByKey) {
    using Values = std::map<std::string, std::string>;
    struct Row {
        const char* answer;
        Values values;
    };
    // With both spellings present the snake-case one wins, even when it comes second or holds an
    // empty string. Answers that are not objects give an empty map instead of an error.
    const std::vector<Row> rows = {
        {R"({"resolvers":[1, 2],"ecsSubnets":[3],"hintsBase":"hb"})",
         {{"cdn_ecs_subnets", "[3]"}, {"cdn_hints_base", "hb"}, {"cdn_resolver_endpoints", "[1,2]"}}},
        {R"({"ecsSubnets":["late"],"ecs_subnets":["first"]})", {{"cdn_ecs_subnets", R"(["first"])"}}},
        {R"({"hints_base":5,"resolvers":null})", {{"cdn_hints_base", "5"}, {"cdn_resolver_endpoints", "null"}}},
        {R"({"hints_base":"","hintsBase":"other"})", {{"cdn_hints_base", ""}}},
        {R"({"hintsBase":{"a":"b"}})", {{"cdn_hints_base", R"({"a":"b"})"}}},
        {R"({"other":1})", {}},
        {R"({})", {}},
        {R"([1,2])", {}},
        {R"("text")", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(config_values(json::parse(row.answer)), row.values) << row.answer;
}

// A lease has three outcomes: JSON null is a success without a lease, a well-formed object or pair
// is a lease, and other shapes are errors.
TEST(CdnWorkerLease, ObjectOrPairOrNothing) {
    auto none = read_lease(json::value(nullptr));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    // Both spellings must read alike: the extra member is ignored, and samples keep their order
    // and may be any JSON value, here an object and a number.
    for (const char* text : {R"({"batchId":"b-1","samples":[{"x":1},2],"extra":true})", R"(["b-1",[{"x":1},2]])"}) {
        auto lease = read_lease(json::parse(text));
        ASSERT_TRUE(lease.ok()) << text;
        ASSERT_TRUE(lease.value().has_value()) << text;
        EXPECT_EQ(lease.value()->batch_id, "b-1");
        EXPECT_EQ(lease.value()->samples, (std::vector<json::value>{json::parse(R"({"x":1})"), json::value(2)}));
    }
    // A missing or numeric batchId, samples that are no array, a pair of one element and a bare
    // number must fail, not pass as "no lease".
    for (const char* text : {R"({"samples":[]})", R"({"batchId":"b","samples":{}})", R"(["b"])", R"(7)", R"({"batchId":1,"samples":[]})"}) {
        EXPECT_FALSE(read_lease(json::parse(text)).ok()) << text;
    }
}

}  // namespace
}  // namespace quorvale::agent::cdn_worker
