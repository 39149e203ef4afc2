// A shared library that exports something, but no "MAIDEntryPoint".
extern "C" __attribute__((visibility("default"))) int notTheEntryPoint()
{
    return 0;
}
