// /api/param-audit: the query rules as a table over the pure parser, then the listing through
// real HTTP over a real audit table.
#include "api/ParamAuditApiHandler.h"

#include <gtest/gtest.h>

#include "Poco/JSON/Array.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "StoreApiServer.h"

namespace vantorell::hushwarden {
namespace {

using test::ApiServer;

// Tests the audit listing at two levels. parseAuditQuery is checked alone with many URIs, then a
// fixture fills a real table and reads it back through HTTP, where filters, limit, order and
// escaping meet. A last test runs the server without storage. The show helper turns an optional
// filter into text, quoting a present value, so that an absent filter and an empty one look
// different when compared.
std::string show(const std::optional<std::string>& value) {
    return value ? "'" + *value + "'" : "-";
}

TEST(ParamAuditQuery, ReadsFiltersAndLimit) {
    const std::optional<std::string> none;
    const struct {
        const char* uri;
        unsigned limit;
        std::optional<std::string> kind, user, prefix;
    } cases[] = {
        {"/api/param-audit", 50, none, none, none},
        {"/api/param-audit?", 50, none, none, none},
        {"/api/param-audit?kind=preset&user=anna&prefix=pre&limit=7", 7, "preset", "anna", "pre"},
        {"/api/param-audit?limit=500", 500, none, none, none},
        {"/api/param-audit?limit=1000", 500, none, none, none},
        {"/api/param-audit?limit=99999999999999999999999", 500, none, none, none},
        {"/api/param-audit?limit=0", 50, none, none, none},
        {"/api/param-audit?limit=-3", 50, none, none, none},
        {"/api/param-audit?limit=abc", 50, none, none, none},
        {"/api/param-audit?limit=12abc", 50, none, none, none},
        {"/api/param-audit?limit=+5", 50, none, none, none},
        {"/api/param-audit?limit=007", 7, none, none, none},
        {"/api/param-audit?limit=10&limit=abc", 50, none, none, none},
        {"/api/param-audit?limit=10&limit=", 10, none, none, none},
        {"/api/param-audit?kind=preset&kind=", 50, "preset", none, none},
        {"/api/param-audit?kind=a&kind=b", 50, "b", none, none},
        {"/api/param-audit?user=&kind", 50, none, none, none},
        {"/api/param-audit?user=anna+maria&prefix=p%25e", 50, none, "anna maria", "p%e"},
        {"/api/param-audit?us%65r=%C3%A4nna&kind=a%2Bb", 50, "a+b", "\xC3\xA4nna", none},
        {"/api/param-audit?kind=a=b&other=x&&=y", 50, "a=b", none, none},
        {"/api/param-audit?kind=preset&user=%zz", 50, none, none, none},
        {"/api/param-audit?kind=preset&user=%4", 50, none, none, none},
        {"/api/param-audit?kind=%00x", 50, std::string("\0x", 2), none, none},
    };
    // A limit counts only when it consists of digits and is above zero, otherwise it is 50; larger
    // values, even ones too long for an integer, are cut to 500. An empty value is ignored, and of
    // several non-empty ones the last wins: limit=10&limit= keeps 10, while limit=10&limit=abc
    // falls back to 50. A broken percent escape drops the whole query, so kind=preset&user=%zz
    // filters nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const AuditQuery q = parseAuditQuery(c.uri);
        EXPECT_EQ(q.limit, c.limit);
        // Compared through show, so a failure prints readable text and "-" marks an absent filter.
        EXPECT_EQ(show(q.kind), show(c.kind));
        EXPECT_EQ(show(q.user), show(c.user));
        EXPECT_EQ(show(q.prefix), show(c.prefix));
    }
}

// Each test gets its own server and database, filled with 602 rows, which is more than the largest
// limit of 500.
class ParamAuditApi : public ::testing::Test {
  protected:
    void SetUp() override {
        // 600 preset rows alternating between two users, then a few of other kinds.
        for (int i = 1; i <= 600; ++i) {
            // Odd numbers go to anna and even ones to ben, 300 rows each. The key cycles through
            // eight instances: i = 1 gives instance.2 and i = 8 gives instance.1.
            storage().logChange(i % 2 ? "anna" : "ben", "preset",
                                "instance." + std::to_string(i % 8 + 1), "",
                                "p" + std::to_string(i), "preset applied");
        }
        // Logged last, these two rows are the newest, so they come first in an unfiltered listing.
        storage().logChange("anna maria", "layout", "ui", "old", "new", "moved");
        storage().logChange("ben", "Prefixed", "x", "", "", "");
    }
    Storage& storage() { return api_.storage(); }

    // The rows of a GET, which must be a JSON array of objects, newest first.
    Poco::JSON::Array::Ptr list(const std::string& uri) {
        const auto reply = api_.call("GET", uri);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
        // The extraction throws when the body is valid JSON but not an array, which fails the
        // test.
        auto rows = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 1; i < rows->size(); ++i) {
            // Strictly greater, so a row listed twice fails as well as a wrong order.
            EXPECT_GT(rows->getObject(i - 1)->getValue<Poco::Int64>("id"),
                      rows->getObject(i)->getValue<Poco::Int64>("id"));
        }
        return rows;
    }

    ApiServer api_;
};

TEST_F(ParamAuditApi, FiltersAndLimitsTheListing) {
    const struct {
        const char* query;
        std::size_t rows;
        const char* everyKind;  // every row has this kind; empty: not checked
        const char* everyUser;
    } cases[] = {
        {"", 50, "", ""},
        {"?limit=1000", 500, "", ""},
        {"?limit=0", 50, "", ""},
        {"?limit=abc", 50, "", ""},
        {"?limit=3", 3, "", ""},
        {"?kind=preset&kind=&limit=500", 500, "preset", ""},
        {"?prefix=pre&limit=500", 500, "", ""},  // "preset" and, ignoring case, "Prefixed"
        {"?prefix=lay", 1, "layout", "anna maria"},
        {"?user=anna+maria", 1, "layout", "anna maria"},
        {"?user=ben&kind=preset&limit=500", 300, "preset", "ben"},
        {"?kind=nothing", 0, "", ""},
    };
    // The counts follow from the 602 rows. ben with kind preset gives 300, because his "Prefixed"
    // row has another kind. The prefix "pre" matches 601 rows and is cut to 500.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto rows = list(std::string("/api/param-audit") + c.query);
        EXPECT_EQ(rows->size(), c.rows);
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const auto row = rows->getObject(i);
            // Tests the first character: an empty string means that the column is not checked for
            // this row.
            if (*c.everyKind) {
                EXPECT_EQ(row->getValue<std::string>("kind"), c.everyKind);
            }
            if (*c.everyUser) {
                EXPECT_EQ(row->getValue<std::string>("username"), c.everyUser);
            }
        }
    }
    // The prefix applies to the kind, and LIKE ignores ASCII case.
    const auto prefixed = list("/api/param-audit?prefix=pre&limit=2");
    // "Prefixed" is the newest row. The layout row logged just before it does not match, so the
    // next one is the last preset.
    EXPECT_EQ(prefixed->getObject(0)->getValue<std::string>("kind"), "Prefixed");
    EXPECT_EQ(prefixed->getObject(1)->getValue<std::string>("kind"), "preset");
}

TEST_F(ParamAuditApi, RowsCarryEveryColumnInAscendingMemberOrder) {
    // The id and the timestamp are set when the row is stored, so they are read from the storage
    // directly and put into the expected text.
    const auto newest = storage().recent(1, std::nullopt, std::string("anna maria"), std::nullopt);
    ASSERT_EQ(newest.size(), 1u);
    const AuditRow& r = newest.front();
    const auto reply = api_.call("GET", "/api/param-audit?user=anna%20maria");
    EXPECT_EQ(reply.body, "[{\"id\":" + std::to_string(r.id) +
                              R"(,"key":"ui","kind":"layout","newValue":"new","oldValue":"old",)"
                              R"("reason":"moved","tsUtc":")" +
                              r.tsUtc + R"(","username":"anna maria"}])");
    // Quotes, backslashes, control characters and UTF-8 come back as they were stored.
    const std::string odd = "q\"uote\\ \n\t\x01 \xC3\xA4 </script>";
    storage().logChange(odd, odd, odd, odd, odd, odd);
    // The row just logged is the newest, so a limit of 1 returns exactly that one.
    const auto rows = list("/api/param-audit?limit=1");
    ASSERT_EQ(rows->size(), 1u);
    for (const char* member : {"key", "kind", "newValue", "oldValue", "reason", "username"}) {
        EXPECT_EQ(rows->getObject(0)->getValue<std::string>(member), odd) << member;
    }

    const auto post = api_.call("POST", "/api/param-audit", "{}");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, R"({"ok":false,"error":"GET only"})");
}

TEST(ParamAuditApiWithoutStorage, AnswersAnEmptyList) {
    ApiServer::Options options;
    // The handler then gets a null storage pointer and must still answer 200 with a list, not an
    // error. storage() must not be called on this server.
    options.withStorage = false;
    ApiServer api(options);
    const auto reply = api.call("GET", "/api/param-audit?kind=preset");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]");
}

}  // namespace
}  // namespace vantorell::hushwarden
