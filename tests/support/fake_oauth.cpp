/*
 * Gives every request a copy of one stored reply, which set_reply swaps under the same mutex.
 */
#include "tests/support/fake_oauth.hpp"

namespace svt::test {

FakeOAuth::FakeOAuth()
    : server_([this](const FakeRequest&) {
        std::lock_guard lock(mutex_);
        return reply_;
      }) {
  reply_.body = kFakeTokenReply;
}

void FakeOAuth::set_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

}  // namespace svt::test
