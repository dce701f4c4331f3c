/*
 * Builds the feedback mail and delivers it over SMTP. The caller asks `configured` first, lets
 * `compose` fill the message, fetches the login with `loadSmtpCredentials` and passes both to
 * `send`; `ready` combines the first and third step to tell whether sending can be tried at all.
 * The credentials are looked up anew at each call, so a changed file counts from the next request
 * on. `send` reports failure by an exception.
 */
#include "api/FeedbackMail.h"

#include <fstream>
#include <sstream>

#include "Poco/Base64Encoder.h"
#include "Poco/JSON/Object.h"
#include "Poco/JSON/Parser.h"
#include "Poco/Logger.h"
#include "Poco/Net/MailMessage.h"
#include "Poco/Net/MailRecipient.h"
#include "Poco/Net/NetException.h"
#include "Poco/Net/SecureSMTPClientSession.h"
#include "Poco/Net/StringPartSource.h"
#include "api/TlsClientContext.h"
#include "common/ErrorText.h"
#include "platform/PrivateFile.h"

namespace vantorell::hushwarden {

namespace {

Poco::Logger& feedbackLog() {
    static Poco::Logger& log = Poco::Logger::get("hushwarden.feedback");
    return log;
}

// Characters that may not stand bare in a display name (RFC 5322 specials) or that would
// confuse the mail library's address extraction.
bool isNameSpecial(char c) {
    static const std::string kSpecials = "()<>[]:;@\\,.\"";
    return kSpecials.find(c) != std::string::npos;
}

bool isAddressForbidden(char c) {
    static const std::string kForbidden = "()<>[]:;,\\\" ";
    return kForbidden.find(c) != std::string::npos;
}

}  // namespace

// Returns the name as it is when it is printable ASCII without specials, otherwise as one Base64
// encoded word: "a b" stays, while "a.b" becomes "=?UTF-8?B?YS5i?=" because of the dot. Bytes of
// non-ASCII UTF-8 letters lie above 0x7e and take the second way too.
std::string encodeDisplayName(const std::string& name) {
    bool plain = true;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e || isNameSpecial(c)) plain = false;
    }
    if (plain) return name;
    std::ostringstream encoded;
    Poco::Base64Encoder base64(encoded);
    // The encoder breaks its output into lines by default; a line break inside the encoded word
    // would spoil the header.
    base64.rdbuf()->setLineLength(0);
    base64 << name;
    // Writes out the last, incomplete group of three bytes with its padding, so it has to come
    // before `encoded.str()`.
    base64.close();
    return "=?UTF-8?B?" + encoded.str() + "?=";
}

// A test of form only: one @ with something on both sides, and printable ASCII without spaces or
// list and quoting characters. "a@b" passes; "", "@b", "a@", "a@b@c" and "a,b@c" do not. Whether
// the domain exists is not asked.
bool isSingleMailAddress(const std::string& text) {
    const std::size_t at = text.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= text.size()) return false;
    if (text.find('@', at + 1) != std::string::npos) return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u > 0x7e || isAddressForbidden(c)) return false;
    }
    return true;
}

FeedbackMail::FeedbackMail(FeedbackSettings settings, std::string tlsCaFile)
    : settings_(std::move(settings)), tlsCaFile_(std::move(tlsCaFile)) {}

bool FeedbackMail::configured() const {
    return !settings_.smtpHost.empty() && !settings_.mailbox.empty();
}

bool FeedbackMail::ready() const {
    return configured() && loadSmtpCredentials().has_value();
}

void FeedbackMail::compose(const FeedbackRequest& request, Poco::Net::MailMessage& message) const {
    const std::string name = encodeDisplayName(
        request.displayName.empty() ? std::string(kFeedbackDefaultName) : request.displayName);
    // The mail is sent from the configured mailbox to itself, with the user's name in front; the
    // user's own address appears only in Reply-To. If that address fails the test, the mail still
    // goes out, just without the header.
    message.setSender(name + " <" + settings_.mailbox + ">");
    message.addRecipient(Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT,
                                                  settings_.mailbox, kFeedbackRecipientName));
    if (isSingleMailAddress(request.fromEmail)) {
        message.set("Reply-To", name + " <" + request.fromEmail + ">");
    }
    message.setSubject(Poco::Net::MailMessage::encodeWord(request.subject, "UTF-8"));
    // The message takes ownership of the part source, so it is not deleted here.
    message.addContent(
        new Poco::Net::StringPartSource(request.htmlBody, "text/html; charset=UTF-8"),
        Poco::Net::MailMessage::ENCODING_QUOTED_PRINTABLE);
}

// The file comes first. If it cannot be opened, is not private, cannot be parsed or lacks a user
// or password, the fallback pair from the settings is used, and nullopt is returned when that is
// incomplete too. A bad file is thus logged but never thrown to the caller.
std::optional<SmtpCredentials> FeedbackMail::loadSmtpCredentials() const {
    const std::string& path = settings_.credentialsFile;
    std::ifstream in;
    if (!path.empty()) in.open(path, std::ios::binary);
    if (in) {
        if (!isPrivateFile(path)) {
            feedbackLog().warning(path +
                                  " can be read by other accounts or is not a plain file -- "
                                  "ignored; allow only the service's account to read it");
        } else {
            try {
                std::ostringstream text;
                text << in.rdbuf();
                Poco::JSON::Parser parser;
                const Poco::JSON::Object::Ptr object =
                    parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
                const std::string user = object->optValue<std::string>("user", "");
                const std::string password = object->optValue<std::string>("password", "");
                if (!user.empty() && !password.empty()) return SmtpCredentials{user, password};
                feedbackLog().warning(path + " lacks user/password -- ignored");
            } catch (...) {
                feedbackLog().warning("feedback_smtp.json unreadable: " + currentExceptionText());
            }
        }
    }
    if (!settings_.fallbackUser.empty() && !settings_.fallbackPassword.empty()) {
        return SmtpCredentials{settings_.fallbackUser, settings_.fallbackPassword};
    }
    return std::nullopt;
}

void FeedbackMail::send(const Poco::Net::MailMessage& message, const SmtpCredentials& login) const {
    Poco::Net::SecureSMTPClientSession session(settings_.smtpHost,
                                               static_cast<Poco::UInt16>(settings_.smtpPort));
    // Limits each wait for the server, not the exchange as a whole.
    session.setTimeout(Poco::Timespan(kSmtpTimeoutSeconds, 0));
    // This first `login` only greets the server and sends no credentials; the greeting has to
    // precede STARTTLS. The user and password follow after the switch to TLS, and if the server
    // does not offer it, the throw ends the session before they are sent.
    session.login();
    if (!session.startTLS(tlsClientContext(tlsCaFile_))) {
        throw Poco::Net::SMTPException("server did not offer STARTTLS");
    }
    session.login(Poco::Net::SMTPClientSession::AUTH_LOGIN, login.user, login.password);
    session.sendMessage(message);
    session.close();
}

}  // namespace vantorell::hushwarden
