#include "platform/http_fetch.h"

#include <curl/curl.h>

#include <mutex>

namespace lorvane::platform {

namespace {

struct Transfer {
  const HttpFetch* req;
  CURL* curl;
  size_t got = 0;
  bool too_large = false;
  bool head_done = false;
  std::optional<uint64_t> total;
};

size_t on_data(char* data, size_t, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (!t->head_done) {
    t->head_done = true;
    curl_off_t len = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK &&
        len >= 0)
      t->total = uint64_t(len);
  }
  if (t->got + n > t->req->limit) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->got += n;
  if (t->req->on_piece)
    t->req->on_piece(lv::ByteView(reinterpret_cast<const uint8_t*>(data), n), t->total);
  return n;
}

}  // namespace

lv::Result<long> http_fetch(const HttpFetch& req) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return lv::err("transport: couldn't start a request");
  Transfer t{&req, c};
  const char* protocols = req.allow_http ? "https,http" : "https";
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stops sending must not hold the worker for ever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // Large pieces: an installer of many MiB comes in a few hundred, each
  // hashed and reported once, not in thousands of 16 KiB ones.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Lorvane");
  if (req.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file->c_str());
  // A body announced beyond the limit isn't fetched at all.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(req.limit));
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return lv::Error::tagged(kTooLargeKind, kTooLarge);
  if (rc != CURLE_OK) return lv::err(std::string("transport: ") + curl_easy_strerror(rc));
  return status;
}

}  // namespace lorvane::platform
