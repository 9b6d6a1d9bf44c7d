// Who may use the web page and its API. A secret (a password or a token: the
// same thing to the server) is kept only as its argon2id hash
// (libsodium's crypto_pwhash_str); a browser signs in once and gets a session
// (a random id in an HttpOnly, SameSite=Strict cookie) with a CSRF token of
// its own that every change must carry in a header; a script sends the
// secret itself as a bearer token. Without a secret (a server on the
// loopback interface only) there is one CSRF token for everyone, which only
// a page of the server's own origin can read.
#ifndef KEST_WEB_ACCESS_H
#define KEST_WEB_ACCESS_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace kest_web {

// The argon2id hash of a secret, in the text form crypto_pwhash_str writes;
// empty, with error, when libsodium fails (out of memory).
std::string HashSecret(const std::string& secret, std::string& error);
// Whether text is such a hash.
bool WellFormedSecretHash(const std::string& text);
// The hash in the first line of a file (blanks around it aside). False,
// with why ("cannot read a hash from 'PATH'", "'PATH' holds no argon2id
// hash"), when there is none.
bool ReadSecretHashFile(const std::string& path, std::string& hash, std::string& why);

// 32 random bytes as hex.
std::string RandomToken();
// Compares in a time that does not depend on where the texts differ.
bool SameToken(const std::string& a, const std::string& b);

class Access {
public:
    // secretHash: empty when no secret is set.
    explicit Access(std::string secretHash);

    bool Required() const { return !secretHash.empty(); }

    // Whether secret is the one whose hash is kept. One check at a time:
    // argon2id takes a while on purpose. The last accepted secret is
    // remembered by a keyed digest, so that a script's bearer token is not
    // hashed again for each request.
    bool CheckSecret(const std::string& secret);

    // Sign-in attempts: after kFailuresAllowed failures within a minute,
    // none for the rest of that minute.
    bool SignInBlocked(int64_t& retryAfterSeconds);
    void NoteSignInFailure();

    // A new session; its id goes to the browser, its CSRF token to the page.
    std::string OpenSession(std::string& csrf);
    // The session's CSRF token, when the id is of a session that is open.
    bool SessionCsrf(const std::string& id, std::string& csrf);
    void CloseSession(const std::string& id);

    // The CSRF token of a server without a secret.
    const std::string& OpenCsrf() const { return openCsrf; }

    static constexpr size_t kSessionsMax = 64;
    static constexpr int64_t kSessionIdleSeconds = 12 * 3600;
    static constexpr size_t kFailuresAllowed = 5;

private:
    struct Session {
        std::string csrf;
        int64_t lastUsed = 0;
    };

    std::string Digest(const std::string& text) const;
    void DropIdleSessions(int64_t now);

    const std::string secretHash;
    const std::string openCsrf;
    std::string digestKey;

    std::mutex checkMutex; // one argon2id check at a time
    std::mutex mutex;
    std::string acceptedDigest;
    std::deque<int64_t> failures;            // steady seconds, newest last
    std::map<std::string, Session> sessions; // by the digest of their id
};

} // namespace kest_web

#endif
