/*
 * Drives a real WebServer over HTTP and checks who gets past its access gate: local callers,
 * viewers, callers under a foreign host name and callers from a non-loopback address. ServedAuth
 * joins a password store in a temporary folder to a server that receives this store as its only
 * service; tests start it, send calls through httpCall and compare status, body and session
 * cookie. Some also change the store directly and expect the running server to follow. As no audio
 * service is supplied, a 404 from /api/devices means that the caller passed the gate, while 401
 * and 403 mean that it was stopped.
 */
#include "web/WebServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/NetException.h"
#include "Poco/Net/ServerSocket.h"
#include "support/HttpCall.h"
#include "support/NetNamespace.h"
#include "web/UiAuth.h"

namespace vantorell::hushwarden {
namespace {

namespace fs = std::filesystem;
using test::httpCall;
using test::HttpCallOptions;
using test::HttpReply;

constexpr const char* kCookie = "hushwarden_session";

// A web server with a fresh password store in a temporary folder.
class ServedAuth {
  public:
    explicit ServedAuth(const std::string& bindAddress) {
        // The process id separates parallel runs, and the counter separates several instances
        // within one process.
        dir_ = fs::temp_directory_path() /
               ("hw-web-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auth_.initialise((dir_ / "ui_password.dat").string());
        WebServices services;
        services.auth = &auth_;
        // The zeros ask for a free port and the default thread and queue sizes. The server is not
        // started here, so a test can first set host names or enter a network namespace.
        server_ = std::make_unique<WebServer>(bindAddress, 0, 0, 0, services);
    }
    ~ServedAuth() {
        // The server stops first, so that no request is still using the password file when the
        // folder goes.
        server_->stop();
        fs::remove_all(dir_);
    }
    UiAuth& auth() { return auth_; }
    WebServer& server() { return *server_; }
    fs::path passwordFile() const { return dir_ / "ui_password.dat"; }

  private:
    static inline int counter_ = 0;
    fs::path dir_;
    // Declared before server_ and therefore destroyed after it: the server works with the address
    // of this object.
    UiAuth auth_;
    std::unique_ptr<WebServer> server_;
};

Poco::JSON::Object::Ptr parse(const std::string& text) {
    // Throws when the text is not JSON or its top level is not an object, which fails the calling
    // test.
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

TEST(WebServerStart, ThreadAndQueueSizing) {
    // Thread counts of zero or less become 64, and smaller positive ones are raised to 32, so 8
    // gives 32. A queue of 0 becomes 64, and one shorter than the thread count is raised to it: 40
    // threads with a queue of 10 give 40 and 40.
    const struct {
        int threads, queued, wantThreads, wantQueued;
    } cases[] = {
        {8, 0, 32, 64}, {0, 0, 64, 64}, {40, 10, 40, 40}, {-3, 100, 64, 100}, {100, 50, 100, 100},
    };
    UiAuth auth;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + "/" + std::to_string(c.queued));
        WebServices services;
        services.auth = &auth;
        WebServer server("127.0.0.1", 0, c.threads, c.queued, services);
        server.start();
        EXPECT_EQ(server.threads(), c.wantThreads);
        EXPECT_EQ(server.maxQueued(), c.wantQueued);
        server.stop();
    }
}

TEST(WebServerStart, PortInUseAndBadAddressThrow) {
    UiAuth auth;
    WebServices services;
    services.auth = &auth;
    WebServer first("127.0.0.1", 0, 32, 32, services);
    first.start();
    // Takes the port the first server really got, so the bind must clash. The constructors stand
    // outside EXPECT_THROW: a bad port or address has to be reported by start and not earlier.
    WebServer second("127.0.0.1", first.boundPort(), 32, 32, services);
    EXPECT_THROW(second.start(), Poco::Net::NetException);
    WebServer bad("not an address!", 9, 32, 32, services);
    // The wider base class is accepted because this failure may come from the name lookup and not
    // from a bind.
    EXPECT_THROW(bad.start(), Poco::Exception);
    // The first server still answers.
    Poco::Net::HTTPClientSession session("127.0.0.1", first.boundPort());
    EXPECT_EQ(httpCall(session, "GET", "/api/me").status, 200);
}

TEST(WebServerGate, LoopbackCallersPassEveryGate) {
    ServedAuth served("127.0.0.1");
    served.server().start();
    Poco::Net::HTTPClientSession session("127.0.0.1", served.server().boundPort());

    const auto me = httpCall(session, "GET", "/api/me?x=1");
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.reason, "OK");
    // A local caller counts as authorised with no password set, so neither a login nor a password
    // is asked for. Bodies are compared as text, which makes the key order part of the check.
    EXPECT_EQ(
        me.body,
        R"({"authed":true,"defaultPassword":false,"local":true,"loginRequired":false,"needsPassword":false})");

    // "{}" holds no password, and the two endpoints treat that differently: login calls it wrong
    // with 401, while /api/password answers 400, because only an explicit empty string may clear
    // the password.
    const struct {
        const char* method;
        const char* uri;
        int status;
        const char* reason;  // the status line says what the code means
        const char* body;
    } cases[] = {
        {"GET", "/api/login", 404, "Not Found", R"({"ok":false,"error":"not found"})"},
        {"GET", "/api/devices", 404, "Not Found", R"({"ok":false,"error":"not found"})"},
        {"POST", "/api/clients/a/b/disconnect", 404, "Not Found",
         R"({"ok":false,"error":"not found"})"},
        {"GET", "/no/such/file", 404, "Not Found", R"({"ok":false,"error":"not found"})"},
        {"POST", "/api/login", 401, "Unauthorized", R"({"ok":false,"error":"wrong password"})"},
        {"POST", "/api/password", 400, "Bad Request",
         R"({"ok":false,"error":"password required -- an empty string clears it"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.uri);
        // Making one side a std::string compares the text; two char pointers would compare
        // addresses.
        const auto reply =
            httpCall(session, c.method, c.uri, c.method == std::string("POST") ? "{}" : "");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.cookie(kCookie), "<none>");  // local callers get no cookie renewal
    }

    const auto notJson = httpCall(session, "POST", "/api/password", "{nope");
    EXPECT_EQ(notJson.status, 400);
    // The message text is left open. Parsing the reply shows that the message was put into valid
    // JSON, whatever characters it quotes from the input.
    const auto error = parse(notJson.body);
    EXPECT_FALSE(error->getValue<bool>("ok"));
    EXPECT_FALSE(error->getValue<std::string>("error").empty());
}

TEST(WebServerGate, LocalPasswordChangeSetsAndClearsTheFile) {
    ServedAuth served("127.0.0.1");
    served.server().start();
    Poco::Net::HTTPClientSession session("127.0.0.1", served.server().boundPort());

    const auto set = httpCall(session, "POST", "/api/password", R"({"password":"s3cret-phrase"})");
    EXPECT_EQ(set.status, 200);
    // loginRequired gives the state after the change: true once a password is set, false after the
    // clearing call below.
    EXPECT_EQ(set.body, R"({"loginRequired":true,"ok":true})");
    EXPECT_TRUE(fs::exists(served.passwordFile()));

    // A local caller needs no session but can still log in and gets a normal session cookie.
    const auto login = httpCall(session, "POST", "/api/login", R"({"password":"s3cret-phrase"})");
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, R"({"ok":true})");
    EXPECT_EQ(login.cookie(kCookie).size(), 64u);
    // The lifetime travels as an expiry date, so a second may be lost on the way.
    EXPECT_NEAR(login.cookieMaxAge(kCookie), 604800, 5);

    const auto clear = httpCall(session, "POST", "/api/password", R"({"password":""})");
    EXPECT_EQ(clear.status, 200);
    EXPECT_EQ(clear.body, R"({"loginRequired":false,"ok":true})");
    EXPECT_FALSE(fs::exists(served.passwordFile()));
}

// A password of fewer than eight characters (code points, not bytes) is refused and changes
// nothing: the old password keeps working. The empty text still clears it.
TEST(WebServerGate, AShortPasswordIsRefused) {
    ServedAuth served("127.0.0.1");
    served.server().start();
    ASSERT_TRUE(served.auth().setPassword("first phrase"));
    Poco::Net::HTTPClientSession client("127.0.0.1", served.server().boundPort());
    const std::string tooShort = R"({"ok":false,"error":"password must be at least 8 characters"})";
    // The order of the rows matters. The refused ones come first because they check that "first
    // phrase" still works; "grüne Wi", with eight characters in nine bytes, then replaces it, and
    // the empty text clears it.
    const struct {
        const char* password;  // JSON text
        int status;
        std::string body;
    } cases[] = {
        {R"("abc")", 400, tooShort},
        {R"("seven77")", 400, tooShort},
        // Seven characters in eight bytes.
        {R"("grüne W")", 400, tooShort},
        {R"("üüüüüüü")", 400, tooShort},
        {R"("grüne Wi")", 200, R"({"loginRequired":true,"ok":true})"},
        {R"("")", 200, R"({"loginRequired":false,"ok":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        // Read before the call, so that a refusal can be shown to leave the state as it was.
        const bool before = served.auth().hasPassword();
        const auto reply = httpCall(client, "POST", "/api/password",
                                    std::string(R"({"password":)") + c.password + "}");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        if (c.status == 400) {
            EXPECT_EQ(served.auth().hasPassword(), before);
            EXPECT_TRUE(served.auth().checkPassword("first phrase"));
        }
    }
    // The last row cleared the password, so its file must be gone.
    EXPECT_FALSE(fs::exists(served.passwordFile()));
}

// The viewer role takes away the right to change the password, on this machine too; the
// admin role (or none) keeps it.
TEST(WebServerGate, AViewerCannotSetOrClearThePassword) {
    ServedAuth served("127.0.0.1");
    served.server().start();
    // Six characters are accepted because the store itself has no minimum length; the limit of
    // eight belongs to the HTTP endpoint.
    ASSERT_TRUE(served.auth().setPassword("s3cret"));
    const auto fileText = [&] {
        std::ifstream in(served.passwordFile(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Setting a password picks a new salt, so an unchanged record proves that nothing was written,
    // not even the same password again.
    const std::string record = fileText();
    Poco::Net::HTTPClientSession session("127.0.0.1", served.server().boundPort());
    for (const char* body : {R"({"password":"other-phrase"})", R"({"password":""})"}) {
        SCOPED_TRACE(body);
        HttpCallOptions viewer;
        viewer.headers = {{"X-Vantorell-Role", "viewer"}};
        const auto refused = httpCall(session, "POST", "/api/password", body, viewer);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, R"({"ok":false,"error":"admin role required"})");
        EXPECT_EQ(fileText(), record);
        EXPECT_TRUE(served.auth().checkPassword("s3cret"));
    }
    HttpCallOptions admin;
    // The role is compared without regard to case, so this caller keeps the right to change the
    // password.
    admin.headers = {{"X-Vantorell-Role", "ADMIN"}};
    EXPECT_EQ(
        httpCall(session, "POST", "/api/password", R"({"password":"other-phrase"})", admin).status,
        200);
    EXPECT_TRUE(served.auth().checkPassword("other-phrase"));
}

// A page of a foreign site whose name now resolves to 127.0.0.1 reaches the service from a
// loopback peer, but under its own name in the Host header: such a request gets no loopback
// exemption, exactly like one from another machine. The service's own names still pass.
TEST(WebServerGate, LoopbackRequestsUnderAForeignNameAreTreatedAsRemote) {
    ServedAuth served("127.0.0.1");
    served.auth().setHostNames({"hushbox.lan"});
    served.server().start();
    const std::string port = std::to_string(served.server().boundPort());
    Poco::Net::HTTPClientSession session("127.0.0.1", served.server().boundPort());
    const auto call = [&](const std::string& host, const std::string& method,
                          const std::string& uri, const std::string& body = {},
                          const std::string& token = {}) {
        HttpCallOptions options;
        options.headers = {{"Host", host}};
        options.sessionCookie = token;
        return httpCall(session, method, uri, body, options);
    };

    // Name and port must both match. "localhost" without a port and "localhost:1" are foreign
    // because the server listens on another port, and "127.0.0.1.evil.example" shows that the
    // whole name is compared, not its beginning. Upper case makes no difference.
    const struct {
        std::string host;
        bool local;
    } hosts[] = {
        {"localhost:" + port, true},
        {"127.0.0.1:" + port, true},
        {"LOCALHOST:" + port, true},
        {"hushbox.lan:" + port, true},
        {"evil.example:" + port, false},
        {"localhost:1", false},
        {"localhost", false},
        {"evil.example", false},
        {"127.0.0.1.evil.example:" + port, false},
    };
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.host);
        const auto devices = call(h.host, "GET", "/api/devices");
        if (h.local) {
            EXPECT_EQ(devices.status, 404);  // through the gate; no endpoint served here
            EXPECT_EQ(
                call(h.host, "GET", "/api/me").body,
                R"({"authed":true,"defaultPassword":false,"local":true,"loginRequired":false,"needsPassword":false})");
        } else {
            // With no password stored there is nothing to log in with, so the answer is 403 with
            // needsPassword set. Once a password exists, the same call gives 401.
            EXPECT_EQ(devices.status, 403);
            EXPECT_EQ(
                devices.body,
                R"({"error":"Set a password for LAN/WAN login","needsPassword":true,"ok":false})");
            EXPECT_EQ(
                call(h.host, "GET", "/api/me").body,
                R"({"authed":false,"defaultPassword":false,"local":false,"loginRequired":false,"needsPassword":true})");
            // A rebound page may not set the password that would let it in.
            EXPECT_EQ(call(h.host, "POST", "/api/password", R"({"password":"x"})").status, 403);
        }
    }
    EXPECT_FALSE(served.auth().hasPassword());

    // With a password the foreign name needs a login like any remote caller, and its session
    // is renewed (local callers get no renewal).
    ASSERT_TRUE(served.auth().setPassword("s3cret"));
    const std::string evil = "evil.example:" + port;
    const auto refused = call(evil, "GET", "/api/devices");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"login required","needsPassword":false,"ok":false})");
    const std::string token =
        call(evil, "POST", "/api/login", R"({"password":"s3cret"})").cookie(kCookie);
    ASSERT_EQ(token.size(), 64u);
    const auto passed = call(evil, "GET", "/api/devices", "", token);
    EXPECT_EQ(passed.status, 404);
    // Renewal sends the same token again with a fresh lifetime; it does not issue a new one.
    EXPECT_EQ(passed.cookie(kCookie), token);
    // The same token sent under a name of the service counts as local again, so no cookie comes
    // back.
    EXPECT_EQ(call("localhost:" + port, "GET", "/api/devices", "", token).cookie(kCookie),
              "<none>");
}

// Callers from another machine: a client inside a private network namespace connecting to
// the namespace's own non-loopback address.
TEST(WebServerGate, RemoteCallersNeedAPasswordAndASession) {
    test::NetNamespace ns(1);
    if (!ns.available()) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    ServedAuth served(ns.address());
    // A socket belongs to the network namespace it is opened in, so the start has to happen
    // inside, where the address exists. The constructor above opens no socket and can run outside.
    ns.runInside([&] { served.server().start(); });
    const Poco::UInt16 port = served.server().boundPort();

    ns.runInside([&] {
        // The client connects from inside as well, so the server sees the non-loopback address as
        // its peer and grants no local exemption.
        Poco::Net::HTTPClientSession session(ns.address(), port);

        // No password yet: everything protected is refused with needsPassword.
        EXPECT_EQ(
            httpCall(session, "GET", "/api/me").body,
            R"({"authed":false,"defaultPassword":false,"local":false,"loginRequired":false,"needsPassword":true})");
        const auto devices = httpCall(session, "GET", "/api/devices");
        EXPECT_EQ(devices.status, 403);
        EXPECT_EQ(
            devices.body,
            R"({"error":"Set a password for LAN/WAN login","needsPassword":true,"ok":false})");
        EXPECT_EQ(httpCall(session, "GET", "/admin").status, 403);
        // The gate comes before the route lookup: an unknown API path gives 403 here and not 404.
        EXPECT_EQ(httpCall(session, "GET", "/api/unknown").status, 403);
        // UI files are open: the shell page and a manual are served without a login.
        EXPECT_EQ(httpCall(session, "GET", "/").status, 200);
        EXPECT_EQ(httpCall(session, "GET", "/manual/user_manual_en.html").status, 200);
        // The login path is open at the gate, so this refusal comes from the login itself, which
        // has no password to compare with.
        const auto early = httpCall(session, "POST", "/api/login", R"({"password":"x"})");
        EXPECT_EQ(early.status, 403);
        EXPECT_EQ(
            early.body,
            R"({"ok":false,"error":"Set a password for LAN/WAN login","needsPassword":true})");
        // Only an authorised caller may set the password, which here means a local one.
        EXPECT_EQ(httpCall(session, "POST", "/api/password", R"({"password":"x"})").status, 403);
    });

    // Set directly in the store, outside the namespace. The running server uses the same object
    // and must follow without a restart.
    ASSERT_TRUE(served.auth().setPassword("s3cret"));

    ns.runInside([&] {
        Poco::Net::HTTPClientSession session(ns.address(), port);
        const auto refused = httpCall(session, "GET", "/api/devices");
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, R"({"error":"login required","needsPassword":false,"ok":false})");

        // Each wrong attempt gets the same answer, and the right password is still accepted
        // afterwards, so three mistakes must not lock a caller out.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto wrong = httpCall(session, "POST", "/api/login", R"({"password":"nope"})");
            EXPECT_EQ(wrong.status, 401);
            EXPECT_EQ(wrong.body, R"({"ok":false,"error":"wrong password"})");
        }

        const auto login = httpCall(session, "POST", "/api/login", R"({"password":"s3cret"})");
        // The later steps need this token. A failed ASSERT leaves only the lambda, so the test
        // itself goes on after runInside.
        ASSERT_EQ(login.status, 200);
        const std::string token = login.cookie(kCookie);
        ASSERT_EQ(token.size(), 64u);

        HttpCallOptions withSession;
        withSession.sessionCookie = token;
        const auto me = httpCall(session, "GET", "/api/me", "", withSession);
        // local stays false with a valid session: logging in makes the caller authorised, not
        // local.
        EXPECT_EQ(
            me.body,
            R"({"authed":true,"defaultPassword":false,"local":false,"loginRequired":true,"needsPassword":false})");
        // Each API call of a session holder renews the cookie.
        const auto passed = httpCall(session, "GET", "/api/devices", "", withSession);
        EXPECT_EQ(passed.status, 404);  // through the gate; the endpoint itself is not served
        EXPECT_EQ(passed.cookie(kCookie), token);
        EXPECT_NEAR(passed.cookieMaxAge(kCookie), 604800, 5);
        // UI files are not renewed; a forged token is refused.
        EXPECT_EQ(httpCall(session, "GET", "/", "", withSession).cookie(kCookie), "<none>");
        HttpCallOptions forged;
        // Has the length and the digits of a real token but was never issued, so the form alone
        // must not be enough.
        forged.sessionCookie = std::string(64, 'a');
        EXPECT_EQ(httpCall(session, "GET", "/api/devices", "", forged).status, 401);

        // Logout clears the cookie and is never renewed; the token is dead afterwards.
        const auto logout = httpCall(session, "POST", "/api/logout", "", withSession);
        EXPECT_EQ(logout.status, 200);
        EXPECT_EQ(logout.body, R"({"ok":true})");
        EXPECT_EQ(logout.cookie(kCookie), "");
        EXPECT_EQ(logout.cookieMaxAge(kCookie), 0);
        EXPECT_EQ(httpCall(session, "GET", "/api/devices", "", withSession).status, 401);
    });

    // A password change drops every session.
    std::string token;
    ns.runInside([&] {
        Poco::Net::HTTPClientSession session(ns.address(), port);
        token = httpCall(session, "POST", "/api/login", R"({"password":"s3cret"})").cookie(kCookie);
    });
    // The session was valid up to this point, so the 401 below can only come from the change of
    // password.
    ASSERT_TRUE(served.auth().setPassword("other"));
    ns.runInside([&] {
        Poco::Net::HTTPClientSession session(ns.address(), port);
        HttpCallOptions withSession;
        withSession.sessionCookie = token;
        const auto reply = httpCall(session, "GET", "/api/devices", "", withSession);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, R"({"error":"login required","needsPassword":false,"ok":false})");
    });
}

}  // namespace
}  // namespace vantorell::hushwarden
