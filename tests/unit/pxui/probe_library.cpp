// A library with one export, loaded by name by the runtime layer's loader test.
extern "C" __attribute__((visibility("default"))) int probe_answer(void)
{
    return 42;
}
