#pragma once
// The MusicBrainz sign-in (OAuth 2, authorization-code grant, for a desktop program).
// `mb_oauth_open` opens the authorize page in the system browser and starts a one-shot
// redirect listener on 127.0.0.1; the listener takes the browser's redirect at
// "/callback", accepts it only with this sign-in's state value, thanks the user with a
// small page, exchanges the code for tokens with curl (the form on curl's standard
// input, never in its arguments) and sends the token endpoint's reply as "mb-token".
// `mb_oauth_refresh` trades a refresh token for new tokens. Nothing is stored, and no
// secret, token or code is logged.
//
// Threads: both operations run on the caller's thread (the command thread); refresh
// blocks it until curl ends. Each sign-in's listener runs on a detached thread of its
// own and gives up, freeing its port, after ten minutes without a redirect.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace svt::media {

struct MbCredentials {
  std::string client_id;
  std::string client_secret;
};

// SVT_MB_CLIENT_ID and SVT_MB_CLIENT_SECRET, read now; the error names the first one
// missing (unset, or not valid UTF-8).
tl::expected<MbCredentials, std::string> mb_oauth_credentials();

// Lower-case percent-encoding: unreserved characters stay, every other byte "%xx".
std::string percent_encode(std::string_view text);

tl::expected<void, std::string> mb_oauth_open(shell::App& app);
tl::expected<std::string, std::string> mb_oauth_refresh(const std::string& refresh_token);

namespace mb_oauth_testing {
// How long an unanswered sign-in's listener waits (ten minutes unless changed).
void set_listener_lifetime(std::chrono::milliseconds lifetime);
}  // namespace mb_oauth_testing

}  // namespace svt::media
