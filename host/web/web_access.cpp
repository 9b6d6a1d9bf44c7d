/*
 * Keeps the secret's hash, the sign-in failures and the open sessions behind the web page's access
 * checks. A sign-in runs through SignInBlocked, CheckSecret and then NoteSignInFailure or
 * OpenSession, an order left to the caller; later requests use SessionCsrf. Secrets and session
 * ids are held in memory only as hashes or keyed digests. One mutex guards the failures, the
 * sessions and the accepted digest; a second one queues the slow hash checks.
 */
#include "web_access.h"

#include <chrono>
#include <fstream>
#include <sodium.h>

namespace kest_web {
namespace {

bool SodiumReady()
{
    // The static runs sodium_init once, even with several threads arriving together; it returns 1
    // when the library was already set up, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string Hex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The steady clock keeps the failure window and session ages right when the system time is
// changed.
int64_t SteadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const int64_t kFailureWindowSeconds = 60;

} // namespace

std::string HashSecret(const std::string& secret, std::string& error)
{
    char hash[crypto_pwhash_STRBYTES];
    // The text carries its own random salt and cost limits, so hashing one secret twice gives
    // different texts, and they can't be compared as strings.
    if (!SodiumReady() ||
        crypto_pwhash_str(hash, secret.data(), secret.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        error = "libsodium could not hash the secret (out of memory?)";
        return std::string();
    }
    return hash;
}

bool WellFormedSecretHash(const std::string& text)
{
    // crypto_pwhash_STRBYTES counts the closing null, so the text must be shorter. The rehash call
    // serves as a parser: -1 means malformed, while a hash made with other cost limits (1) is
    // still accepted.
    return SodiumReady() && text.size() < crypto_pwhash_STRBYTES &&
           text.compare(0, sizeof crypto_pwhash_STRPREFIX - 1, crypto_pwhash_STRPREFIX) == 0 &&
           crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

bool ReadSecretHashFile(const std::string& path, std::string& hash, std::string& why)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line) || line.size() > 1024) {
        why = "cannot read a hash from '" + path + "'";
        return false;
    }
    const size_t first = line.find_first_not_of(" \t\r\n");
    // A blank line gives an empty hash, which the check below refuses. The caller's hash is
    // overwritten even when the result is false.
    hash = first == std::string::npos
               ? std::string()
               : line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
    if (!WellFormedSecretHash(hash)) {
        why = "'" + path + "' holds no argon2id hash";
        return false;
    }
    return true;
}

std::string RandomToken()
{
    unsigned char bytes[32];
    SodiumReady();
    randombytes_buf(bytes, sizeof bytes);
    return Hex(bytes, sizeof bytes);
}

bool SameToken(const std::string& a, const std::string& b)
{
    // sodium_memcmp needs equal lengths, so the sizes are compared first; only the content is
    // compared in constant time.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Making openCsrf has already initialised libsodium by the time the body draws the key. The key is
// new for each Access, so digests from one object mean nothing to another.
Access::Access(std::string hash) : secretHash(std::move(hash)), openCsrf(RandomToken())
{
    unsigned char key[crypto_generichash_KEYBYTES];
    randombytes_buf(key, sizeof key);
    digestKey.assign(reinterpret_cast<const char*>(key), sizeof key);
}

std::string Access::Digest(const std::string& text) const
{
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), reinterpret_cast<const unsigned char*>(digestKey.data()),
                       digestKey.size());
    return Hex(out, sizeof out);
}

bool Access::CheckSecret(const std::string& secret)
{
    if (!Required())
        return true;
    // The quick way: a secret equal to the last accepted one passes on its digest alone, and the
    // lock is let go before the slow check so that sessions aren't held up by it.
    const std::string digest = Digest(secret);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!acceptedDigest.empty() && SameToken(acceptedDigest, digest))
            return true;
    }
    // Held to the end, with the other mutex taken inside it; keep that order elsewhere, or two
    // threads could deadlock.
    std::lock_guard<std::mutex> check(checkMutex);
    if (crypto_pwhash_str_verify(secretHash.c_str(), secret.data(), secret.size()) != 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    acceptedDigest = digest;
    return true;
}

// A sliding window: with failures at seconds 0, 10, 20, 30 and 40, an attempt at 45 is told to
// wait 60 - 45 = 15 seconds. At 60 the first one drops out and attempts are open again.
bool Access::SignInBlocked(int64_t& retryAfterSeconds)
{
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t now = SteadySeconds();
    while (!failures.empty() && now - failures.front() >= kFailureWindowSeconds)
        failures.pop_front();
    if (failures.size() < kFailuresAllowed)
        return false;
    retryAfterSeconds = kFailureWindowSeconds - (now - failures.front());
    return true;
}

void Access::NoteSignInFailure()
{
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(SteadySeconds());
    // The newest kFailuresAllowed are enough to decide, so the queue stays small however many
    // attempts fail.
    while (failures.size() > kFailuresAllowed)
        failures.pop_front();
}

// The caller must hold the mutex.
void Access::DropIdleSessions(int64_t now)
{
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (now - it->second.lastUsed >= kSessionIdleSeconds)
            it = sessions.erase(it);
        else
            ++it;
    }
}

std::string Access::OpenSession(std::string& csrf)
{
    const std::string id = RandomToken();
    csrf = RandomToken();
    // The map is keyed by the digest; the plain id exists only in the returned value.
    const std::string key = Digest(id);
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t now = SteadySeconds();
    DropIdleSessions(now);
    if (sessions.size() >= kSessionsMax) {
        // Still full after the idle ones are gone: the session unused for longest gives way, so a
        // sign-in isn't refused for lack of room.
        auto oldest = sessions.begin();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (it->second.lastUsed < oldest->second.lastUsed)
                oldest = it;
        }
        sessions.erase(oldest);
    }
    sessions[key] = Session{csrf, now};
    return id;
}

bool Access::SessionCsrf(const std::string& id, std::string& csrf)
{
    if (id.empty())
        return false;
    const std::string key = Digest(id);
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t now = SteadySeconds();
    auto it = sessions.find(key);
    if (it == sessions.end() || now - it->second.lastUsed >= kSessionIdleSeconds)
        return false;
    // Each lookup restarts the idle time. An expired session is refused above but stays in the map
    // until the next OpenSession sweeps it out.
    it->second.lastUsed = now;
    csrf = it->second.csrf;
    return true;
}

void Access::CloseSession(const std::string& id)
{
    const std::string key = Digest(id);
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(key);
}

} // namespace kest_web
