// HTTP/3 on a QUIC connection: its set-up once the handshake ends, the
// request's fields and body as HTTP/3 frames, and the response head turned
// into HTTP/1.1 bytes. On the connection's event thread.
#include "quic_session.h"

namespace pelorn {

namespace {

// HTTP/3 forbids these fields in a request, so SubmitRequest leaves them out. The comparison is
// exact, so the name must already be in lower case.
bool IsConnectionSpecific(const std::string& lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

bool HasForbiddenByte(const std::string& text) {
  // The length 3 keeps the NUL in the set. Built from the literal alone, the string would end
  // before it, and only CR and LF would be found.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

bool Session::SetupHttp3() {
  nghttp3_callbacks callbacks{};
  // ReadBody lends nghttp3 pointers into the stream's send buffer, so those bytes may be released
  // only from here, once the server has acknowledged them.
  callbacks.acked_stream_data = [](nghttp3_conn*, int64_t stream_id,
                                   uint64_t length, void* user, void*) {
    static_cast<Session*>(user)->ReleaseAcked(stream_id, length);
    return 0;
  };
  callbacks.stream_close = [](nghttp3_conn*, int64_t stream_id,
                              uint64_t app_error_code, void* user, void*) {
    static_cast<Session*>(user)->OnHttp3StreamClose(stream_id, app_error_code);
    return 0;
  };
  callbacks.recv_data = [](nghttp3_conn*, int64_t stream_id,
                           const uint8_t* data, size_t length, void* user,
                           void*) {
    return static_cast<Session*>(user)->OnHttp3Data(stream_id, data, length);
  };
  // Reports bytes that nghttp3 had to hold back while a stream waited for QPACK entries. They were
  // not counted as consumed on arrival, so they are accounted for now.
  callbacks.deferred_consume = [](nghttp3_conn*, int64_t stream_id,
                                  size_t consumed, void* user, void*) {
    static_cast<Session*>(user)->Consume(stream_id, consumed);
    return 0;
  };
  callbacks.begin_headers = [](nghttp3_conn*, int64_t stream_id, void* user,
                               void*) {
    if (Stream* stream = static_cast<Session*>(user)->FindStream(stream_id))
      stream->head.Begin();
    return 0;
  };
  callbacks.recv_header = [](nghttp3_conn*, int64_t stream_id, int32_t,
                             nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                             void* user, void*) {
    return static_cast<Session*>(user)->OnHttp3Header(stream_id, name, value);
  };
  callbacks.end_headers = [](nghttp3_conn*, int64_t stream_id, int, void* user,
                             void*) {
    return static_cast<Session*>(user)->OnHttp3HeadersEnd(stream_id);
  };
  callbacks.end_stream = [](nghttp3_conn*, int64_t stream_id, void* user,
                            void*) {
    static_cast<Session*>(user)->FinishStream(stream_id, kStreamOk);
    return 0;
  };
  // The next two callbacks look crossed but are not: asking the server to stop sending shuts down
  // our read side, and resetting a stream shuts down our write side.
  callbacks.stop_sending = [](nghttp3_conn*, int64_t stream_id,
                              uint64_t app_error_code, void* user, void*) {
    auto* self = static_cast<Session*>(user);
    ngtcp2_conn_shutdown_stream_read(self->conn_, stream_id, app_error_code);
    return 0;
  };
  callbacks.reset_stream = [](nghttp3_conn*, int64_t stream_id,
                              uint64_t app_error_code, void* user, void*) {
    auto* self = static_cast<Session*>(user);
    ngtcp2_conn_shutdown_stream_write(self->conn_, stream_id, app_error_code);
    return 0;
  };
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (nghttp3_conn_client_new(&h3_, &callbacks, &settings, nullptr, this) != 0)
    return false;
  // HTTP/3 needs a control stream and two QPACK streams from each side, and nghttp3 must have them
  // bound before a request is submitted. A server that allows fewer than three unidirectional
  // streams makes the set-up fail here.
  int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0)
    return false;
  return nghttp3_conn_bind_control_stream(h3_, control) == 0 &&
         nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) == 0;
}

int Session::OnHttp3Header(int64_t stream_id,
                           nghttp3_rcbuf* name_buf,
                           nghttp3_rcbuf* value_buf) {
  Stream* stream = FindStream(stream_id);
  // A field for a stream that is already gone is ignored; an error here would end the whole
  // connection.
  if (!stream)
    return 0;
  const nghttp3_vec name = nghttp3_rcbuf_get_buf(name_buf);
  const nghttp3_vec value = nghttp3_rcbuf_get_buf(value_buf);
  // The views point into nghttp3's buffers and no reference is taken on them, so they hold only
  // during this callback.
  if (!stream->head.AddField(
          std::string_view(reinterpret_cast<const char*>(name.base), name.len),
          std::string_view(reinterpret_cast<const char*>(value.base),
                           value.len)))
    return ProtocolFailure(stream->head.failure());
  return 0;
}

int Session::OnHttp3HeadersEnd(int64_t stream_id) {
  Stream* stream = FindStream(stream_id);
  if (!stream)
    return 0;
  std::string head;
  if (!stream->head.End(&head))
    return ProtocolFailure(stream->head.failure());
  if (!head.empty())
    QueueData(head.data(), head.size());
  return 0;
}

int Session::OnHttp3Data(int64_t stream_id,
                         const uint8_t* data,
                         size_t length) {
  // nghttp3 leaves body bytes out of the count it reports as consumed, so their flow-control
  // credit has to be tracked here. HoldCredit gets the same length that was queued.
  QueueData(reinterpret_cast<const char*>(data), length);
  HoldCredit(stream_id, length);
  return 0;
}

void Session::OnHttp3StreamClose(int64_t stream_id, uint64_t app_error_code) {
  // A close with kH3NoError reports nothing here, as end_stream has its own path to FinishStream.
  // The erase comes last so that the stream can still be found by its id.
  if (app_error_code != kH3NoError)
    FinishStream(stream_id, kStreamReset);
  streams_.erase(stream_id);
}

int Session::ProtocolFailure(const std::string& detail) {
  // The first reason is kept. The returned code makes nghttp3 give up, and HandleReadError then
  // prefers this text to the library's general one.
  if (detail_.empty())
    detail_ = detail;
  return NGHTTP3_ERR_CALLBACK_FAILURE;
}

// nghttp3 pulls the body through this and gets pointers, not copies. With 300 unsent bytes in two
// parts and the end queued, it fills two vectors, advances by 300, sets EOF and returns 2.
nghttp3_ssize Session::ReadBody(nghttp3_conn*,
                                int64_t stream_id,
                                nghttp3_vec* vec,
                                size_t veccnt,
                                uint32_t* pflags,
                                void* user,
                                void*) {
  auto* self = static_cast<Session*>(user);
  Stream* stream = self->FindStream(stream_id);
  // With the stream gone no more body can come, so it is ended with no vectors instead of being
  // left blocked.
  if (!stream) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  std::vector<ngtcp2_vec> parts(veccnt);
  const size_t count = stream->send.Peek(parts.data(), veccnt);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    vec[i].base = parts[i].base;
    vec[i].len = parts[i].len;
    total += parts[i].len;
  }
  // This must come before the test below, which asks whether anything is still unsent after this
  // batch.
  stream->send.Advance(total);
  // EOF may go out with the last bytes or alone with no vectors. If nothing is unsent and the end
  // is not queued, the stream is reported as blocked until more body arrives.
  if (stream->send.unsent() == 0 && stream->fin_queued)
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
  else if (count == 0)
    return NGHTTP3_ERR_WOULDBLOCK;
  return static_cast<nghttp3_ssize>(count);
}

bool Session::SubmitRequest(
    Stream* stream,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string method = "GET";
  std::string path = "/";
  std::string authority;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [raw_name, value] : headers) {
    const std::string name = ToLower(raw_name);
    // The field is dropped whole and the request still goes out. A ":path" with a line break
    // therefore leaves the default "/" in place.
    if (name.empty() || HasForbiddenByte(name) || HasForbiddenByte(value)) {
      PLOG(kWarning) << "field with a line break dropped";
      continue;
    }
    if (name == ":method") {
      method = value;
    } else if (name == ":path") {
      path = value;
    } else if (name == ":authority" || name == "host") {
      // "host" and ":authority" fill the same slot, so the later of the two in the list wins.
      authority = value;
    } else if (name[0] == ':' || IsConnectionSpecific(name) || name == "te") {
      // The scheme is fixed below, so a caller's ":scheme" is dropped like any other pseudo-field
      // not handled above.
      continue;
    } else {
      fields.emplace_back(name, value);
    }
  }
  // The default port is left out: "example.com" on 443 stays as it is, and on 8443 becomes
  // "example.com:8443".
  if (authority.empty())
    authority = port_ == 443 ? host_ : host_ + ":" + std::to_string(port_);
  // HTTP/3 requires the pseudo-fields to stand before the regular ones, whatever order the caller
  // used.
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", method},
      {":scheme", "https"},
      {":authority", authority},
      {":path", path.empty() ? "/" : path}};
  all.insert(all.end(), fields.begin(), fields.end());
  std::vector<nghttp3_nv> nva;
  nva.reserve(all.size());
  // The entries point into the strings of "all", which must not change or go away before the
  // submit call returns. Without the no-copy flags nghttp3 makes its own copies there.
  for (auto& [name, value] : all) {
    nghttp3_nv nv{};
    nv.name = reinterpret_cast<uint8_t*>(name.data());
    nv.namelen = name.size();
    nv.value = reinterpret_cast<uint8_t*>(value.data());
    nv.valuelen = value.size();
    nv.flags = NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  nghttp3_data_reader reader{&Session::ReadBody};
  // Only a request with nothing unsent and its end already queued has no body; its stream then
  // ends with the header. An empty buffer without the end still needs the reader, as body bytes
  // may follow.
  const bool has_body = stream->send.unsent() > 0 || !stream->fin_queued;
  const int rv =
      nghttp3_conn_submit_request(h3_, stream->id, nva.data(), nva.size(),
                                  has_body ? &reader : nullptr, nullptr);
  if (rv != 0) {
    PLOG(kError) << "request not submitted: " << nghttp3_strerror(rv);
    return false;
  }
  // The query may carry credentials: it stays out of the log.
  PLOG(kDebug) << "request " << method << " "
               << Printable(path.substr(0, path.find('?'))) << " on stream "
               << stream->id;
  return true;
}

}  // namespace pelorn
