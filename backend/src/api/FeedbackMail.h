// Feedback from the web interface as an HTML mail to the maker's feedback mailbox, sent
// through the configured SMTP server on port 587 after STARTTLS and AUTH LOGIN.
//
// The mail's From is always the feedback mailbox (with the user's name, or "Vantorell
// Hushwarden"); the user's address goes into Reply-To only when it is one plain address.
// Display names are written as RFC 2047 words when they are not plain text, the subject when
// it is not ASCII, and no CR or LF of the user's reaches a header. The SMTP login comes from
// the credentials file (only when it is private to the service's account) or from the
// deployment's settings; nothing is built in, and the password is never logged.
//
// Holds only settings: any number of request threads may use one object at once. send blocks
// for at most the SMTP timeout per network step.
#pragma once

#include <optional>
#include <string>

#include "web/WebServices.h"

namespace Poco::Net {
class MailMessage;
}  // namespace Poco::Net

namespace vantorell::hushwarden {

inline constexpr const char* kFeedbackDefaultSubject = "Vantorell Hushwarden: (no subject)";
inline constexpr const char* kFeedbackDefaultName = "Vantorell Hushwarden";
inline constexpr const char* kFeedbackRecipientName = "Vantorell Hushwarden Feedback";
inline constexpr int kSmtpTimeoutSeconds = 20;

// What the user sent; CR and LF in the first three are already blanks.
struct FeedbackRequest {
    std::string displayName;
    std::string fromEmail;
    std::string subject = kFeedbackDefaultSubject;
    std::string htmlBody;
};

struct SmtpCredentials {
    std::string user;
    std::string password;
};

class FeedbackMail {
  public:
    // `tlsCaFile`: extra trusted authorities for the mail server (empty: the system's alone).
    FeedbackMail(FeedbackSettings settings, std::string tlsCaFile);

    // Whether a mail server and a mailbox are configured.
    bool configured() const;

    // Whether a send can be tried at all: configured, and a login at hand (reads the
    // credentials file, with loadSmtpCredentials' warnings).
    bool ready() const;

    // Fills `message` (sender, recipient, Reply-To, subject, one inline HTML part).
    void compose(const FeedbackRequest& request, Poco::Net::MailMessage& message) const;

    // The login: the credentials file's "user" and "password" when both are present and the
    // file is private; else the settings' pair when complete; else none. Warnings on
    // "hushwarden.feedback" for a file that is incomplete, unreadable or open to others.
    std::optional<SmtpCredentials> loadSmtpCredentials() const;

    // Connects, EHLO, STARTTLS (refused: Poco::Net::SMTPException "server did not offer
    // STARTTLS", nothing sent in clear), AUTH LOGIN, sends, QUIT. Throws the mail or network
    // library's exception on any failure.
    void send(const Poco::Net::MailMessage& message, const SmtpCredentials& login) const;

  private:
    FeedbackSettings settings_;
    std::string tlsCaFile_;
};

// `name` as a header's display name: unchanged when it is plain printable ASCII without
// specials, else one RFC 2047 "B" word in UTF-8.
std::string encodeDisplayName(const std::string& name);

// Whether `text` is one plain mail address (local part "@" domain, printable ASCII, no
// blanks, quotes, brackets, commas or semicolons).
bool isSingleMailAddress(const std::string& text);

}  // namespace vantorell::hushwarden
