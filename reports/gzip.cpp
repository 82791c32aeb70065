#include "reports/gzip.hpp"

#include <zlib.h>

#include "core/errors.hpp"

namespace smoke {

std::string gzip(std::string_view bytes) {
    z_stream z{};
    // 15 window bits, plus 16 for the gzip wrapper.
    // zlib's default level: the best one packs hardly tighter at ten times the time.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Error("zlib cannot start packing");
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    const uLong size = z.total_out;
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw Error("zlib cannot pack it");
    out.resize(size);
    return out;
}

}  // namespace smoke
