# Sourced by the build scripts: the compiler and launcher every configure uses.
# clang 16: g++ before 13 destroys some temporaries inside co_await expressions twice (the build
# refuses it), and clang builds this tree in about a quarter less CPU time. ccache when installed.
# lld links the test programs in about a third of the time of the default linker.
toolchain=(-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld-16)
if command -v ccache >/dev/null; then toolchain+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
