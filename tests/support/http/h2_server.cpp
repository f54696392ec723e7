#include "support/http/h2_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

namespace wrenfold::testing::http {

namespace ssl = boost::asio::ssl;

namespace {

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
    unsigned char* chosen = nullptr;
    if (nghttp2_select_next_protocol(&chosen, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::shared_ptr<void> server_context(const websocket::TestCa& ca) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain(boost::asio::buffer(ca.server_certificate()));
    context->use_private_key(boost::asio::buffer(ca.server_key()), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(context->native_handle(), select_h2, nullptr);
    return context;
}

struct Stream {
    CapturedRequest request;
    std::string body;  // of the answer
    std::size_t sent = 0;
};

// One connection: the nghttp2 session, its streams and the answers the
// handler threads have finished.
struct Connection {
    std::function<ScriptedServer::Handler(const std::string&)> handler_for;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::vector<std::pair<std::int32_t, Reply>> ready;  // under mutex
    std::size_t outstanding = 0;                        // handlers still running, under mutex

    Stream* stream(std::int32_t id) {
        const auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }

    void start(std::int32_t id) {
        Stream* s = stream(id);
        if (!s) return;
        const auto q = s->request.target.find('?');
        s->request.path = s->request.target.substr(0, q);
        if (q != std::string::npos) s->request.query = s->request.target.substr(q + 1);
        s->request.received = std::chrono::steady_clock::now();
        {
            std::lock_guard g(mutex);
            ++outstanding;
        }
        workers.emplace_back([this, id, request = s->request, handler = handler_for(s->request.path)] {
            Reply reply = handler ? handler(request) : Reply::text("no route for " + request.path, 404);
            std::lock_guard g(mutex);
            --outstanding;
            ready.emplace_back(id, std::move(reply));
        });
    }

    void answer(std::int32_t id, Reply reply) {
        Stream* s = stream(id);
        if (!s) return;  // the client reset the stream meanwhile
        s->body = std::move(reply.body);
        std::vector<std::pair<std::string, std::string>> fields{{":status", std::to_string(reply.code)}};
        bool has_length = false;
        for (auto [name, value] : reply.headers) {
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            has_length = has_length || name == "content-length";
            fields.emplace_back(std::move(name), std::move(value));
        }
        if (!has_length) fields.emplace_back("content-length", std::to_string(s->body.size()));
        std::vector<nghttp2_nv> nv;
        for (auto& [name, value] : fields)
            nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        provider.source.ptr = s;
        provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
            auto& st = *static_cast<Stream*>(source->ptr);
            const std::size_t n = std::min(length, st.body.size() - st.sent);
            std::copy_n(st.body.data() + st.sent, n, buf);
            st.sent += n;
            if (st.sent == st.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        nghttp2_submit_response(session, id, nv.data(), nv.size(), &provider);
    }
};

Connection& of(void* user) { return *static_cast<Connection*>(user); }

nghttp2_session_callbacks* callbacks() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
                of(user).streams[frame->hd.stream_id] = std::make_unique<Stream>();
            return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
            Stream* s = of(user).stream(frame->hd.stream_id);
            if (!s) return 0;
            const std::string n(reinterpret_cast<const char*>(name), namelen);
            std::string v(reinterpret_cast<const char*>(value), valuelen);
            if (n == ":method")
                s->request.method = std::move(v);
            else if (n == ":path")
                s->request.target = std::move(v);
            else if (!n.starts_with(':'))
                s->request.headers.emplace_back(n, std::move(v));
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                void* user) {
            if (Stream* s = of(user).stream(id)) s->request.body.append(reinterpret_cast<const char*>(data), len);
            return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* frame,
                                                                 void* user) {
        const bool request_frame = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        if (request_frame && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) of(user).start(frame->hd.stream_id);
        return 0;
    });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
            of(user).streams.erase(id);
            return 0;
        });
    return cbs;
}

// Waits up to `ms` for `events` on `fd`; false when the wait failed.
bool wait_on(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) >= 0;
}

bool write_all(SSL* tls, int fd, const std::uint8_t* data, std::size_t size, const std::atomic<bool>& stopping) {
    while (size > 0) {
        if (stopping.load()) return false;
        const int n = SSL_write(tls, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        const int e = SSL_get_error(tls, n);
        if (e == SSL_ERROR_WANT_WRITE) {
            if (!wait_on(fd, POLLOUT, 50)) return false;
        } else if (e == SSL_ERROR_WANT_READ) {
            if (!wait_on(fd, POLLIN, 50)) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

H2Server::H2Server(std::shared_ptr<const websocket::TestCa> ca)
    : ca_(std::move(ca)), context_(server_context(*ca_)), loop_("127.0.0.1", [this](int fd) { return serve(fd); }) {}

H2Server::~H2Server() {
    loop_.stop();
}

std::string H2Server::url(std::string_view target) const {
    return fmt::format("https://127.0.0.1:{}{}", loop_.port(), target);
}

H2Server& H2Server::handle(std::string path, Handler handler) {
    std::lock_guard g(mutex_);
    handlers_[std::move(path)] = std::move(handler);
    return *this;
}

H2Server::Handler H2Server::handler_for(const std::string& path) const {
    std::lock_guard g(mutex_);
    const auto it = handlers_.find(path);
    return it == handlers_.end() ? Handler() : it->second;
}

AcceptLoop::Close H2Server::serve(int fd) {
    // TLS writes to a client that has gone fail with EPIPE instead of
    // raising SIGPIPE (this thread only).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    auto* context = static_cast<ssl::context*>(context_.get());
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context->native_handle()), SSL_free);
    SSL_set_fd(tls.get(), fd);
    if (SSL_accept(tls.get()) != 1) return AcceptLoop::Close::Orderly;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    Connection c;
    c.handler_for = [this](const std::string& path) { return handler_for(path); };
    nghttp2_session_callbacks* cbs = callbacks();
    nghttp2_session_server_new(&c.session, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);

    const auto& stopping = loop_.stopping();
    std::array<std::uint8_t, 16384> buffer{};
    while (!stopping.load()) {
        std::vector<std::pair<std::int32_t, Reply>> ready;
        bool waiting = false;
        {
            std::lock_guard g(c.mutex);
            ready.swap(c.ready);
            waiting = c.outstanding > 0;
        }
        for (auto& [id, reply] : ready) c.answer(id, std::move(reply));
        bool failed = false;
        while (!failed && nghttp2_session_want_write(c.session)) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(c.session, &data);
            if (n <= 0) {
                failed = n < 0;
                break;
            }
            failed = !write_all(tls.get(), fd, data, static_cast<std::size_t>(n), stopping);
        }
        if (failed) break;
        if (!waiting && !nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
        if (SSL_pending(tls.get()) == 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) < 0) break;
            if (p.revents == 0) continue;
        }
        const int n = SSL_read(tls.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) {
            const int e = SSL_get_error(tls.get(), n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            break;
        }
        if (nghttp2_session_mem_recv(c.session, buffer.data(), static_cast<std::size_t>(n)) < 0) break;
    }
    for (auto& worker : c.workers) worker.join();
    nghttp2_session_del(c.session);
    return AcceptLoop::Close::Orderly;
}

}  // namespace wrenfold::testing::http
