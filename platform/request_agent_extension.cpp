// The desktop window's web-process extension: lets our page name the "User-Agent" of
// its own requests. A page's `fetch` cannot set that header (the engine sends its own),
// and WebKitGTK lets only the web process change a sub-resource's headers, so the page
// calls window.__SORVANTA_REQUEST_AGENT__(address, agent) just before it fetches the
// address, and the request to exactly that address goes out with that agent.
//
// Loaded by WebKit from the window's extension folder, on the web process's main
// thread, where the page's script and "send-request" run too: no locking is needed,
// and an agent named by the page is in place before its fetch starts.
#include <webkit2/webkit-web-extension.h>

#include <deque>
#include <string>
#include <unordered_map>

namespace {

// Only the page of the program's own origin gets the function.
std::string page_origin;

// The last addresses named, oldest first; a page names one per request, so a few
// hundred cover every request in flight.
constexpr std::size_t kRemembered = 512;
std::unordered_map<std::string, std::string> agents;
std::deque<std::string> named;

bool is_web_address(const std::string& address) {
  return address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
}

// A header value of visible ASCII and spaces: nothing that could end the header line.
bool is_header_text(const std::string& text) {
  if (text.empty() || text.size() > 512) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

void name_agent(const char* address, const char* agent, gpointer) {
  if (address == nullptr || agent == nullptr) return;
  std::string key = address, value = agent;
  if (!is_web_address(key) || !is_header_text(value)) return;
  auto [it, added] = agents.insert_or_assign(key, value);
  if (!added) return;
  named.push_back(key);
  if (named.size() > kRemembered) {
    agents.erase(named.front());
    named.pop_front();
  }
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  if (agents.empty()) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  auto it = agents.find(uri);
  if (it == agents.end()) return FALSE;
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request))
    soup_message_headers_replace(headers, "User-Agent", it->second.c_str());
  return FALSE;
}

bool is_own_page(WebKitFrame* frame) {
  if (!webkit_frame_is_main_frame(frame)) return false;
  const char* uri = webkit_frame_get_uri(frame);
  std::string page = uri != nullptr ? uri : "";
  return !page_origin.empty() && (page == page_origin || page.rfind(page_origin + "/", 0) == 0);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!is_own_page(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(context, "__SORVANTA_REQUEST_AGENT__", G_CALLBACK(name_agent), nullptr,
                                              nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_STRING);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_set_property(global, "__SORVANTA_REQUEST_AGENT__", function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  if (data != nullptr && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
    page_origin = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                     g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
                   }),
                   nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
