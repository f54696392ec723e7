// The asset scheme: the launcher's own pages from the program's resources,
// and the local images a page may show.

#include "platform/image/local_file.hpp"
#include "platform/webview/shell_parts.hpp"

namespace wrenfold::webview {

namespace {

// Answers requests for the asset scheme by one of two routes, chosen in on_scheme_request by the
// path's prefix. Local images are read on a worker thread and answered back in the main context,
// with a LocalImageJob owned by the GTask carrying the path in and the image or refusal out. Other
// paths are looked up in the program's resources and answered at once. Both routes end in
// finish_with or finish_not_found.
constexpr std::string_view kLocalFilePrefix = "/local-file/";

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
    // The "%s" keeps percent signs in a requested path from being read as format directives.
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

// Answers with `data` of `type`, under `policy`; takes nothing over.
void finish_with(WebKitURISchemeRequest* request, GBytes* data, const char* type, const std::string& policy) {
    // The stream holds its own reference to the bytes, so callers may drop theirs as soon as this
    // returns.
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_set_content_type(headers, type, nullptr);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The absolute path that a local-file address names (its percent-encoded
// path after the prefix), or nothing.
std::optional<std::string> local_file_path(const char* uri) {
    GError* err = nullptr;
    // Keeping the path encoded means it is decoded only once, below: a file named "a%20b" arrives
    // as "a%2520b", and a second decoding would turn it into "a b".
    GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH), &err);
    if (!parsed) {
        g_error_free(err);
        return std::nullopt;
    }
    const std::string_view encoded = g_uri_get_path(parsed);
    std::optional<std::string> out;
    if (encoded.starts_with(kLocalFilePrefix)) {
        // Keeps the prefix's last slash as the root: "/local-file/home/a.png" gives "/home/a.png".
        const std::string rest(encoded.substr(kLocalFilePrefix.size() - 1));
        // Refuses an encoded NUL, so the name cannot be cut short.
        if (char* decoded = g_uri_unescape_segment(rest.c_str(), nullptr, nullptr)) {
            out = decoded;
            g_free(decoded);
        }
    }
    // The view in `encoded` points into this object, so it is released only after the path has
    // been copied out.
    g_uri_unref(parsed);
    return out;
}

// One local image request, read on GLib's worker threads.
struct LocalImageJob {
    std::string path;
    // Called on the worker thread for each read, so it must not depend on the main thread.
    std::function<std::vector<std::filesystem::path>()> roots;
    // Stays empty when the read threw; answer_local_job tells success from refusal by this alone.
    std::optional<image::LocalImage> image;
    std::string refusal;
};

// Exceptions are caught here because they must not unwind through GLib's C frames.
void read_local_job(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<LocalImageJob*>(data);
    try {
        job->image = image::read_local_image(job->path, job->roots ? job->roots() : std::vector<std::filesystem::path>{});
    } catch (const std::exception& e) {
        job->refusal = e.what();
    }
    // TRUE even after a refusal, as the outcome lies in the job. The job is not touched after
    // this, since the answering callback may then run.
    g_task_return_boolean(task, TRUE);
}

void answer_local_job(GObject* source, GAsyncResult* result, gpointer) {
    auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
    auto* job = static_cast<LocalImageJob*>(g_task_get_task_data(G_TASK(result)));
    if (!job->image) {
        // The reason goes to the log only; the page gets a fixed text.
        logger()->warn("Refused a local file to the page: {}", job->refusal);
        finish_not_found(request, "the launcher does not show that file");
        return;
    }
    // Copies the image, because the job dies with its task while the stream may still be read.
    GBytes* data = g_bytes_new(job->image->bytes.data(), job->image->bytes.size());
    // Inert also when opened as a document: no scripts, nothing loaded.
    finish_with(request, data, job->image->content_type.c_str(), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    g_bytes_unref(data);
}

}  // namespace

void App::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with(kLocalFilePrefix)) {
        auto file = local_file_path(webkit_uri_scheme_request_get_uri(request));
        if (!file) {
            finish_not_found(request, "not a file address");
            return;
        }
        // The job gets its own copy of the roots function, so the worker need not reach into Impl.
        auto* job = new LocalImageJob{std::move(*file), self->config.local_image_roots, {}, {}};
        GTask* task = g_task_new(request, nullptr, answer_local_job, nullptr);
        g_task_set_task_data(task, job, [](gpointer j) { delete static_cast<LocalImageJob*>(j); });
        g_task_run_in_thread(task, read_local_job);
        // The running task keeps its own reference; the job is deleted when the last one goes.
        g_object_unref(task);
        return;
    }
    if (path.empty() || path == "/") path = "/index.html";
    const std::string resource = self->config.resource_root + path;
    GBytes* data = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!data) {
        finish_not_found(request, path + " is not part of the launcher");
        return;
    }
    static const std::map<std::string, const char*> types{
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
        {".mp4", "video/mp4"},     {".woff2", "font/woff2"}};
    const auto dot = path.rfind('.');
    // The suffix from the last dot, matched case-sensitively: "/app.min.js" gives ".js", while
    // ".PNG" falls back to application/octet-stream.
    const auto it = dot == std::string::npos ? types.end() : types.find(path.substr(dot));
    const char* type = it == types.end() ? "application/octet-stream" : it->second;
    finish_with(request, data, type, self->config.content_security_policy);
    g_bytes_unref(data);
}

}  // namespace wrenfold::webview
