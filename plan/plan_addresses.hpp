#pragma once
// Where a plan's "navigate" steps go: relative addresses are resolved against the base in effect,
// and a plan written for one site can be moved onto another (a deployment's test URL).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plan/plan.hpp"

namespace smoke {

// Whether the address starts with a scheme ("https:", "about:"): such an address is opened as written.
bool has_scheme(std::string_view address) noexcept;

// Whether the text can serve as a base for relative addresses: an absolute URL with an authority
// ("https://shop.test/app/", "file:///srv/site/"); "shop.test" and "localhost:8000" cannot.
bool is_base_url(std::string_view base);

// The address a "navigate" step opens. One with a scheme, and the empty address (which the browser
// refuses), stay as written; a relative one ("/login", "cart?x=1") is resolved against `base` by the
// usual URL rules. Throws Error when a relative address meets an empty base (the message names the
// missing base with `missing_base`, e.g. "the plan has no base_url"), a base that is_base_url refuses,
// or an address that cannot be read as a URL at all.
std::string resolve_address(std::string_view address, std::string_view base, std::string_view missing_base);

// `address` moved from under `from` to under `to`: when it has `from`'s scheme, host and port (a
// scheme's default port counts as written) and `from`'s path is a prefix of its path that ends on a
// segment boundary, that prefix is replaced by `to` and the rest of the path, the query and the
// fragment are kept. nullopt for every other address (another origin, a path beside the prefix, a
// relative address), and for one that already lies under `to` when `to` lies beneath `from`. Throws Error when `from` or `to` is not an absolute URL with a host.
std::optional<std::string> rebase_address(std::string_view address, std::string_view from, std::string_view to);

// The site a plan was written for: its `base_url` when that is a non-empty text, else the scheme,
// host and port of its first "navigate" address that has a host; "" when it has neither.
std::string original_base(const Plan& plan);

// The plan's `base_url` when that is a non-empty text; "" otherwise.
std::string plan_base_url(const Plan& plan);

struct RebasedPlan {
    Plan plan;
    std::size_t moved = 0;  // "navigate" addresses that now point elsewhere
};
// A copy of `plan` whose "navigate" addresses under `from` are moved under `to` (rebase_address);
// every other member and step stays as it is. Throws Error like rebase_address.
RebasedPlan rebase_plan(const Plan& plan, std::string_view from, std::string_view to);

}  // namespace smoke
