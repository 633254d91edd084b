#pragma once
// A loopback fake of the MusicBrainz OAuth server's token endpoint: records each request
// (method, path, content type, form body) and answers the scripted reply, by default 200
// with a JSON token object.
#include <string>
#include <vector>

#include "tests/support/fake_audiodb.hpp"

namespace svt::test {

inline constexpr const char* kFakeTokenReply =
    R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-1","scope":"profile"})";

class FakeOAuth {
 public:
  FakeOAuth();
  void set_reply(FakeReply reply);
  std::string base_url() const { return server_.base_url(); }
  std::vector<FakeRequest> requests() { return server_.requests(); }

 private:
  std::mutex mutex_;
  FakeReply reply_;
  FakeHttpServer server_;
};

}  // namespace svt::test
