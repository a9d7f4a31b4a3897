#pragma once
// Start-up checks of the endpoint URLs a venue table names, shared by the adapters'
// configuration readers: the normalised base of a URL and the refusal of API keys over an
// unencrypted link to another host.

#include <string>
#include <string_view>

namespace quovix::net {
struct ConnectionOptions;
}  // namespace quovix::net

namespace quovix::venues {

// The URL's origin (a port only when it is not the scheme's default) and its path with
// every trailing '/' removed; the query is dropped. Throws std::invalid_argument
// "<label>: bad URL <url>" when the text does not parse.
std::string base_url(std::string_view label, std::string_view url);

// True for "localhost" and literal loopback addresses (127.0.0.0/8, ::1, ::ffff:127.x).
// Names are not resolved: what a name resolves to can change after the check.
bool loopback_host(std::string_view host) noexcept;

// A venue holding API keys sends them (or what they sign) over every URL it has, so a
// URL whose scheme is not https or wss must point at a loopback host. Throws
// std::invalid_argument "venue '<venue>': <key> <url> ..." otherwise; an unparsable URL
// is left to the check of its own key.
void check_keyed_url(std::string_view venue, std::string_view key, std::string_view url);

// A REST base URL must be http or https: std::invalid_argument "venue '<venue>': rest_url
// must be an http or https URL, not '<url>'" otherwise.
void check_rest_url(std::string_view venue, std::string_view url);

// The connection's own check of options, run at set-up so that connect cannot fail on a
// setting later, on the venue thread; its refusal rethrown as std::invalid_argument
// "venue '<venue>': <key>: <the connection's message>", key naming where the URL came from.
void check_connection_options(std::string_view venue, std::string_view key,
                              const net::ConnectionOptions& options);

// The four URLs a keyed venue reaches, each under check_keyed_url with its key's name.
struct KeyedUrls {
  std::string_view ws_url, ws_private_url, ws_api_url, rest_url;
};
void check_keyed_urls(std::string_view venue, const KeyedUrls& urls);

}  // namespace quovix::venues
