// The feedback endpoint against a scripted SMTP server on 127.0.0.1 that upgrades with
// STARTTLS, using a certificate from a CA made at test time and trusted through the CA-file
// setting.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Poco/Net/HTTPClientSession.h"
#include "Poco/Net/HTTPRequest.h"
#include "Poco/Net/HTTPResponse.h"
#include "Poco/Net/MailMessage.h"
#include "api/ApiHandlers.h"
#include "api/FeedbackMail.h"
#include "support/Eventually.h"
#include "support/HttpCall.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "support/TestSmtpServer.h"
#include "web/UiAuth.h"
#include "web/WebServer.h"

namespace vantorell::hushwarden {
namespace {

// Both the sender address and the recipient of each mail. The user's own address may appear only
// in Reply-To.
constexpr const char* kMailbox = "feedback@vantorell.test";

// The value of header `name` in a received mail ("" when absent); headers end at the first
// empty line.
std::string header(const std::string& mail, const std::string& name) {
    // The + 2 keeps the line break that ends the last header, so that its value has an end to
    // find. Without an empty line in the mail, npos + 2 wraps round to 1 and the lookup finds
    // nothing.
    const std::string head = mail.substr(0, mail.find("\r\n\r\n") + 2);
    // The line break in front ties the match to the start of a line: a search for "To" must not
    // stop at "Reply-To: ".
    const std::string key = "\r\n" + name + ": ";
    // The first header has no line break before it, so one is added to let it match like the
    // others.
    const std::string withStart = "\r\n" + head;
    const std::size_t at = withStart.find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size();
    // Stops at the next line break, so the continuation lines of a folded header are not part of
    // the result.
    return withStart.substr(from, withStart.find("\r\n", from) - from);
}

// Tells a missing header from an empty one, since header() gives "" for both. The key ends at the
// colon, without the blank, so a header with no value is counted too.
int headerCount(const std::string& mail, const std::string& name) {
    const std::string head = "\r\n" + mail.substr(0, mail.find("\r\n\r\n") + 2);
    int n = 0;
    for (std::size_t at = head.find("\r\n" + name + ":"); at != std::string::npos;
         at = head.find("\r\n" + name + ":", at + 1)) {
        ++n;
    }
    return n;
}

// Runs a real web server against a scripted mail server. SetUp() fills services_, smtp() starts
// the mail server and enters its port, and the first post() or feedbackReady() starts the web
// server from services_. Changes to services_ therefore belong before that first request, or after
// server_ has been reset.
class FeedbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The certificate files live in dir_, as does the credentials file.
        certs_ = test::makeTestCertificates(dir_.path().string());
        auth_.initialise(dir_.file("ui_password.dat"));
        services_.auth = &auth_;
        services_.handlerFor = &makeApiHandler;
        // Makes the test CA trusted. Without it the mail server's certificate could not be
        // verified and no mail would be sent.
        services_.tlsCaFile = certs_.caFile;
        services_.feedback.smtpHost = "127.0.0.1";
        services_.feedback.mailbox = kMailbox;
        // Must be set before writeCredentials(), which takes its path from here.
        services_.feedback.credentialsFile = dir_.file("feedback_smtp.json");
        writeCredentials(R"({"user":"mailer","password":"s3cret-pass"})");
    }
    void TearDown() override {
        // server_ is null when a test made no request or has already reset it.
        if (server_) server_->stop();
    }

    // Replaces the whole file. The temporary stream is closed at the end of its statement, so the
    // text is on disk before the mode changes. The mode is set explicitly because a file that
    // other accounts can read is refused, whatever the umask gave it.
    void writeCredentials(const std::string& text, mode_t mode = 0600) {
        std::ofstream(services_.feedback.credentialsFile, std::ios::trunc) << text;
        ::chmod(services_.feedback.credentialsFile.c_str(), mode);
    }
    // Starts the mail server (once) with `script`'s variant; the web server follows.
    test::TestSmtpServer& smtp(test::SmtpScript script = {}) {
        // Only the certificate is tested, so a script that brings its own must bring the matching
        // key as well.
        if (script.certFile.empty()) {
            script.certFile = certs_.serverCert;
            script.keyFile = certs_.serverKey;
        }
        // Each call makes a new server with an empty session list. Loops rely on this to expect
        // exactly one session per case.
        smtp_ = std::make_unique<test::TestSmtpServer>(script);
        services_.feedback.smtpPort = smtp_->port();
        if (server_) server_->stop();
        server_.reset();  // the next request starts it with the new port
        return *smtp_;
    }
    test::HttpReply post(const std::string& body, test::HttpCallOptions options = {}) {
        if (!server_) {
            // Port 0 lets the system pick a free port, which boundPort() then reports. The server
            // stays up for later requests until smtp() or the test resets it.
            server_ = std::make_unique<WebServer>("127.0.0.1", 0, 0, 0, services_);
            server_->start();
        }
        Poco::Net::HTTPClientSession session("127.0.0.1", server_->boundPort());
        // Leaves room for the whole SMTP exchange, which takes place before the HTTP reply
        // arrives.
        session.setTimeout(Poco::Timespan(60, 0));
        return test::httpCall(session, "POST", "/api/feedback", body, options);
    }
    // Whether the manifest says that feedback can be sent (the page asks before the form).
    std::string feedbackReady() {
        if (!server_) {
            server_ = std::make_unique<WebServer>("127.0.0.1", 0, 0, 0, services_);
            server_->start();
        }
        Poco::Net::HTTPClientSession session("127.0.0.1", server_->boundPort());
        const test::HttpReply reply = test::httpCall(session, "GET", "/api/manifest", "", {});
        for (const char* value : {"true", "false"}) {
            if (reply.body.find(std::string(R"("feedbackReady":)") + value) != std::string::npos) {
                return value;
            }
        }
        return "missing: " + reply.body;
    }
    // The sessions the mail server has ended, once there are `count` of them.
    std::vector<test::SmtpSession> sessions(std::size_t count = 1) {
        // The HTTP reply can arrive before the mail server has recorded the end of its session,
        // hence the wait. Its outcome is not checked here: after a timeout the caller gets fewer
        // sessions than it asked for.
        test::eventually([&] { return smtp_->sessions().size() >= count; });
        return smtp_->sessions();
    }
    // The one mail the server received in its one session.
    std::string onlyMail() {
        // The local variable hides the method of the same name, so the call needs this->.
        const auto sessions = this->sessions();
        // ASSERT_EQ returns without a value and cannot be used in a method that returns a string.
        // The check is repeated below to avoid indexing an empty list.
        EXPECT_EQ(sessions.size(), 1u);
        if (sessions.size() != 1 || sessions[0].mails.size() != 1) return {};
        return sessions[0].mails[0];
    }

    // Declared first and so destroyed last: the certificates and credentials stay on disk while
    // the servers shut down.
    test::TempDir dir_{"feedback"};
    test::TestCertificates certs_;
    std::unique_ptr<test::TestSmtpServer> smtp_;
    // services_ holds a pointer to this object, so it is declared earlier and outlives both
    // services_ and the web server.
    UiAuth auth_;
    WebServices services_;
    std::unique_ptr<WebServer> server_;
};

TEST_F(FeedbackTest, SendsTheMessageAfterStartTlsAndLogin) {
    // Has to come before the first request, because the web server needs the mail server's port.
    smtp();
    test::LogCapture logs("hushwarden.feedback");
    EXPECT_EQ(feedbackReady(), "true");
    const auto reply =
        post(R"({"displayName":"Ann","fromEmail":"ann@example.test","subject":"Hum at 50 Hz",)"
             R"("htmlBody":"<p>The hum is gone = gr\u00fc\u00dfe</p>"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_TRUE(logs.has("feedback sent: Hum at 50 Hz"));
    // The log may name the subject but must not carry the password.
    EXPECT_FALSE(logs.has("s3cret-pass"));

    const test::SmtpSession session = sessions().at(0);
    // In clear: the greeting and STARTTLS only; the login and the mail come after the upgrade.
    ASSERT_EQ(session.clearCommands.size(), 2u);
    // The host name after EHLO depends on the machine, so only the verb is compared.
    EXPECT_EQ(session.clearCommands[0].rfind("EHLO ", 0), 0u);
    EXPECT_EQ(session.clearCommands[1], "STARTTLS");
    EXPECT_TRUE(session.upgraded);
    EXPECT_EQ(session.user, "mailer");
    // The login arrives complete, although neither of the two commands sent in clear contained it.
    EXPECT_EQ(session.password, "s3cret-pass");
    EXPECT_EQ(session.secureCommands.back(), "QUIT");

    const std::string mail = onlyMail();
    // The display name is the user's but the address is the mailbox's; the user's address goes
    // into Reply-To, where an answer will find it.
    EXPECT_EQ(header(mail, "From"), std::string("Ann <") + kMailbox + ">");
    EXPECT_EQ(header(mail, "Reply-To"), "Ann <ann@example.test>");
    EXPECT_EQ(header(mail, "Subject"), "Hum at 50 Hz");
    EXPECT_NE(header(mail, "To").find(kMailbox), std::string::npos);
    EXPECT_NE(header(mail, "To").find("Vantorell Hushwarden Feedback"), std::string::npos);
    // One inline part.
    EXPECT_EQ(header(mail, "Content-Type").rfind("multipart/mixed; boundary=", 0), 0u);
    // These headers belong to the inline part, below the first empty line, where header() does not
    // look. So the whole mail is searched.
    EXPECT_NE(mail.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_NE(mail.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
    EXPECT_NE(mail.find("Content-Disposition: inline\r\n"), std::string::npos);
    EXPECT_NE(mail.find("<p>The hum is gone =3D gr=C3=BC=C3=9Fe</p>"), std::string::npos) << mail;
}

// What the user types never shapes the mail's headers beyond its own values.
TEST_F(FeedbackTest, HeadersFollowTheMembersAndResistInjection) {
    struct Case {
        const char* name;
        std::string body;
        std::string from;
        std::string replyTo;  // "" = no Reply-To header
        std::string subject;
    };
    const std::string mailbox = kMailbox;
    // In the line-break row CR and LF each become one blank, so "a\r\nBcc" turns into "a", two
    // blanks and "Bcc". The same change leaves blanks in the address, which is then no single
    // address and gives no Reply-To. A null subject takes the default while an empty one is kept.
    const Case cases[] = {
        {"only a message", R"({"htmlBody":"<p>hi</p>"})", "Vantorell Hushwarden <" + mailbox + ">",
         "", "Vantorell Hushwarden: (no subject)"},
        {"null members take defaults", R"({"htmlBody":"x","subject":null,"displayName":null})",
         "Vantorell Hushwarden <" + mailbox + ">", "", "Vantorell Hushwarden: (no subject)"},
        {"empty subject stays empty", R"({"htmlBody":"x","subject":""})",
         "Vantorell Hushwarden <" + mailbox + ">", "", ""},
        {"line breaks become blanks",
         R"({"htmlBody":"x","subject":"a\r\nBcc: victim@x.test","fromEmail":"b@x.test\r\nBcc: c@x.test"})",
         "Vantorell Hushwarden <" + mailbox + ">", "", "a  Bcc: victim@x.test"},
        {"address only: the mailbox sends", R"({"htmlBody":"x","fromEmail":"bo@x.test"})",
         "Vantorell Hushwarden <" + mailbox + ">", "Vantorell Hushwarden <bo@x.test>",
         "Vantorell Hushwarden: (no subject)"},
        {"two addresses are no reply address",
         R"({"htmlBody":"x","fromEmail":"a@x.test, b@y.test"})",
         "Vantorell Hushwarden <" + mailbox + ">", "", "Vantorell Hushwarden: (no subject)"},
        {"a name with brackets is encoded",
         R"({"htmlBody":"x","displayName":"Eve <eve@evil.test>","fromEmail":"eve@evil.test"})",
         "=?UTF-8?B?RXZlIDxldmVAZXZpbC50ZXN0Pg==?= <" + mailbox + ">",
         "=?UTF-8?B?RXZlIDxldmVAZXZpbC50ZXN0Pg==?= <eve@evil.test>",
         "Vantorell Hushwarden: (no subject)"},
        {"a non-ASCII subject is encoded", R"({"htmlBody":"x","subject":"Gr\u00fc\u00dfe"})",
         "Vantorell Hushwarden <" + mailbox + ">", "", "=?UTF-8?q?Gr=C3=BC=C3=9Fe?="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new mail server for each case, because onlyMail() accepts just one session with one
        // mail.
        smtp();
        const auto reply = post(c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string mail = onlyMail();
        EXPECT_EQ(header(mail, "From"), c.from);
        EXPECT_EQ(header(mail, "Reply-To"), c.replyTo);
        // header() cannot tell an absent Reply-To from an empty one, so the count settles it.
        EXPECT_EQ(headerCount(mail, "Reply-To"), c.replyTo.empty() ? 0 : 1);
        EXPECT_EQ(header(mail, "Subject"), c.subject);
        // The text "Bcc:" does survive inside the subject, but headerCount() looks only at the
        // start of lines, where it would act as a header.
        EXPECT_EQ(headerCount(mail, "Bcc"), 0);
    }
}

TEST_F(FeedbackTest, RefusedRequestsNeverReachTheMailServer) {
    // The mail server is running and reachable, so an empty session list at the end means that the
    // refusals came first.
    smtp();
    test::HttpCallOptions plain;
    plain.contentType = "text/plain";
    struct Case {
        const char* name;
        std::string body;
        test::HttpCallOptions options;
        int status;
        std::string reply;
    };
    const std::string tooLarge = R"j({"ok":false,"error":"message too large (8 MB max)"})j";
    // An empty options member stands for the defaults. The last row has a valid body, which leaves
    // the content type as the only reason to refuse it.
    const Case cases[] = {
        {"empty body", "", {}, 400, R"({"ok":false,"error":"bad request"})"},
        {"an array", "[]", {}, 400, R"({"ok":false,"error":"bad request"})"},
        {"not JSON", "{", {}, 400, R"({"ok":false,"error":"bad request"})"},
        {"no htmlBody",
         R"({"subject":"s"})",
         {},
         400,
         R"({"ok":false,"error":"message required"})"},
        {"empty htmlBody",
         R"({"htmlBody":""})",
         {},
         400,
         R"({"ok":false,"error":"message required"})"},
        {"not JSON content type", R"({"htmlBody":"x"})", plain, 415,
         R"({"ok":false,"error":"Content-Type must be application/json"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = post(c.body, c.options);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
    }
    // Reads the server's list directly; the sessions() helper would wait for a session that must
    // not come.
    EXPECT_TRUE(smtp_->sessions().empty());
}

// Above 8 MiB: refused by the Content-Length before the body is read, or while reading a body
// that comes without one.
TEST_F(FeedbackTest, BodiesAbove8MiBAreRefused) {
    smtp();
    // The body has no htmlBody, so this request is refused and adds no mail session to the count
    // at the end.
    post("{}");  // starts the web server
    const std::string tooLarge = R"j({"ok":false,"error":"message too large (8 MB max)"})j";
    // Here bytes is the size of the whole body in both forms. In the chunked form the JSON around
    // the text takes 15 bytes, 13 before it and 2 after, so bytes - 15 letters fill it up exactly.
    const auto send = [&](bool chunked, std::size_t bytes) {
        Poco::Net::HTTPClientSession session("127.0.0.1", server_->boundPort());
        session.setTimeout(Poco::Timespan(60, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/api/feedback",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentType("application/json");
        if (chunked) {
            request.setChunkedTransferEncoding(true);
        } else {
            // Only announces the size. A server that tried to read the body first would wait until
            // the timeout.
            request.setContentLength64(static_cast<Poco::Int64>(bytes));
        }
        std::ostream& out = session.sendRequest(request);
        // With a Content-Length nothing of the body is sent: the refusal must not wait for it.
        if (chunked) out << R"({"htmlBody":")" << std::string(bytes - 15, 'x') << "\"}";
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        const std::string body(std::istreambuf_iterator<char>(in), {});
        return std::make_pair(static_cast<int>(response.getStatus()), body);
    };
    EXPECT_EQ(send(false, 9000000), std::make_pair(413, tooLarge));
    // 8 * 1024 * 1024 + 1, the smallest size that is refused; the chunked request below uses the
    // same one.
    EXPECT_EQ(send(false, 8388609), std::make_pair(413, tooLarge));
    EXPECT_EQ(send(true, 8388609), std::make_pair(413, tooLarge));
    // Exactly 8 MiB passes the limit and is sent.
    EXPECT_EQ(send(true, 8388608).first, 200);
    // Only the body of exactly 8 MiB led to a mail; the refused ones never opened a session.
    EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(FeedbackTest, MissingConfigurationAnswers503) {
    smtp();
    test::LogCapture logs("hushwarden.feedback");
    struct Case {
        const char* name;
        // Gets a copy of the settings to alter. Rows that touch the credentials file ignore the
        // copy and change the file on disk.
        std::function<void(WebServices&)> change;
        const char* warning;  // "" = none
    };
    const std::string file = services_.feedback.credentialsFile;
    // The order matters because file changes last from row to row. The first two rows still have a
    // good file, so only the cleared setting can be the cause; the third deletes the file and the
    // later ones write it anew.
    const Case cases[] = {
        {"no mail server", [](WebServices& s) { s.feedback.smtpHost.clear(); }, ""},
        {"no mailbox", [](WebServices& s) { s.feedback.mailbox.clear(); }, ""},
        {"no credentials file", [&](WebServices&) { std::remove(file.c_str()); }, ""},
        {"file without password", [&](WebServices&) { writeCredentials(R"({"user":"mailer"})"); },
         "feedback_smtp.json lacks user/password -- ignored"},
        {"file not JSON", [&](WebServices&) { writeCredentials("user=mailer"); },
         "feedback_smtp.json unreadable: "},
#ifndef _WIN32
        // Windows keeps who may read a file in its access list, which chmod does not change.
        {"file readable by others",
         [&](WebServices&) {
             writeCredentials(R"({"user":"mailer","password":"s3cret-pass"})", 0644);
         },
         "can be read by other accounts"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per row keeps a cleared host or mailbox from reaching the next one.
        WebServices services = services_;
        c.change(services);
        // Set directly, so that feedbackReady() and post() find a server already running and do
        // not start one from the unchanged services_.
        server_ = std::make_unique<WebServer>("127.0.0.1", 0, 0, 0, services);
        server_->start();
        // Said before anyone fills in the form, and again by the refusal of a send.
        EXPECT_EQ(feedbackReady(), "false");
        const auto reply = post(R"({"htmlBody":"x"})");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body,
                  R"({"ok":false,"error":"feedback is not configured on this installation"})");
        if (*c.warning != '\0') {
            EXPECT_TRUE(logs.has(c.warning)) << logs.text();
        }
        server_->stop();
        // After the last row this leaves server_ null, so the request that follows the loop starts
        // a server from services_ with the fallback login.
        server_.reset();
    }
    // One capture covers all rows, including the one whose file holds the password but is readable
    // by others.
    EXPECT_FALSE(logs.has("s3cret-pass"));
    EXPECT_TRUE(smtp_->sessions().empty());

    // The settings' login stands in for an unusable file.
    writeCredentials(R"({"user":"mailer"})");
    services_.feedback.fallbackUser = "deploy";
    services_.feedback.fallbackPassword = "fallback-pass";
    EXPECT_EQ(feedbackReady(), "true");
    EXPECT_EQ(post(R"({"htmlBody":"x"})").status, 200);
    // The file still names "mailer", so "deploy" shows that user and password are taken together
    // from the settings and not mixed with half a file.
    EXPECT_EQ(sessions().at(0).user, "deploy");
}

// A mail server that cannot be secured or refuses the login gets nothing but the greeting.
TEST_F(FeedbackTest, MailServerFailuresAnswer502AndSendNothing) {
    test::LogCapture logs("hushwarden.feedback");
    struct Case {
        const char* name;
        test::SmtpScript script;
        const char* errorPart;
        // Whether the password is expected to reach the mail server: only when the upgrade
        // succeeded and the login itself was refused.
        bool loginSent;
    };
    // The scripts give certificate, key, whether STARTTLS is offered and whether the login is
    // accepted. Empty paths are replaced in smtp() by the good certificate. The untrusted
    // certificate fails verification against the CA, while the other host's fails on its name.
    const Case cases[] = {
        {"no STARTTLS offered", {"", "", false, true}, "server did not offer STARTTLS", false},
        {"untrusted certificate",
         {certs_.untrustedCert, certs_.untrustedKey, true, true},
         "certificate verify failed",
         false},
        {"another host's certificate",
         {certs_.otherNameCert, certs_.otherNameKey, true, true},
         "Unacceptable certificate from 127.0.0.1",
         false},
        {"login refused", {"", "", true, false}, "SMTP Exception: Login using LOGIN", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        smtp(c.script);
        const auto reply = post(R"({"htmlBody":"<p>secret words</p>","subject":"s"})");
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(reply.body.rfind(R"({"error":")", 0), 0u) << reply.body;
        // Here "error" comes before "ok", unlike in the fixed refusals, so the two ends of the
        // reply are matched separately around the library's text.
        EXPECT_NE(reply.body.find(R"(","ok":false})"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(c.errorPart), std::string::npos) << reply.body;
        EXPECT_TRUE(logs.has("sending feedback failed: ")) << logs.text();
        const auto sessions = this->sessions();
        // Stops the test here on a mismatch, since the lines below index the first session.
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_TRUE(sessions[0].mails.empty());
        // Both sides are negated: the password must be empty exactly when no login was expected.
        EXPECT_EQ(sessions[0].password.empty(), !c.loginSent);
        // Whatever went wrong, neither a login command nor the message text may have been sent
        // before encryption.
        for (const std::string& line : sessions[0].clearCommands) {
            EXPECT_EQ(line.find("AUTH"), std::string::npos);
            EXPECT_EQ(line.find("secret words"), std::string::npos);
        }
    }
    // The error text from the mail library is logged, so this also covers the refused login, where
    // the password was in use.
    EXPECT_FALSE(logs.has("s3cret-pass"));
}

TEST(FeedbackMailNames, DisplayNamesAndAddresses) {
    // A blank alone needs no encoding. A comma does, because it separates addresses in a header,
    // and so do non-ASCII letters.
    EXPECT_EQ(encodeDisplayName("Ann Lee"), "Ann Lee");
    EXPECT_EQ(encodeDisplayName("Lee, Ann"), "=?UTF-8?B?TGVlLCBBbm4=?=");
    EXPECT_EQ(encodeDisplayName("J\xc3\xb6rg"), "=?UTF-8?B?SsO2cmc=?=");
    struct Case {
        const char* text;
        bool single;
    };
    // Accepted is exactly one "@" with text on both sides. Blanks, commas, angle brackets and
    // quotes are refused, so a list or a name with an address cannot pass as a single address.
    for (const Case c :
         {Case{"a@b.test", true}, Case{"a.b+c@d.test", true}, Case{"", false}, Case{"a", false},
          Case{"@b", false}, Case{"a@", false}, Case{"a@b@c", false}, Case{"a b@c", false},
          Case{"<a@b>", false}, Case{"a@b,c@d", false}, Case{"\"a\"@b", false}}) {
        EXPECT_EQ(isSingleMailAddress(c.text), c.single) << c.text;
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
