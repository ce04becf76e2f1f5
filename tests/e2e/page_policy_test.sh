# The real page driven through WebKitWebDriver (the program started with --automation,
# which only test builds understand).
node "$(dirname "${BASH_SOURCE[0]}")/page_policy.mjs" || fail "page policy"
