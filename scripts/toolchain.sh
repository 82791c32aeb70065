# Sourced by the build scripts: the compiler and launcher every configure uses.
# clang 16: g++ 12 destroys some temporaries inside co_await expressions twice (core/async.hpp),
# and clang builds this tree in about a quarter less CPU time. ccache when installed.
toolchain=(-DCMAKE_CXX_COMPILER=clang++-16)
if command -v ccache >/dev/null; then toolchain+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
