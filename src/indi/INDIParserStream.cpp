// Kept apart from the parser itself so that the parser builds on its own (the fuzzer links only it).
#include "indi/INDIParser.h"
#include "indi/QKStream.h"

INDIParser::INDIParser(std::shared_ptr<QKStream> stream)
{
    if (!stream)
        return;
    socket_ = stream->handle();
    source_ = [stream = std::move(stream)](char *buffer, qsizetype capacity) { return stream->readSome(buffer, capacity); };
}
