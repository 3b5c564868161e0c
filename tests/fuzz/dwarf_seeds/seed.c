/* A program small enough to be a fuzzing seed: inlined calls two deep, functions with and
   without a frame pointer, no run-time. */
static inline int scale(int x) { return x * 3 + 1; }

static inline int twice(int x) { return scale(x) + scale(x ^ 5); }

__attribute__((noinline)) int leaf(int x) { return twice(x) - 2; }

__attribute__((noinline, force_align_arg_pointer)) int aligned(int x) {
    volatile int buffer[4] __attribute__((aligned(16)));
    buffer[x & 3] = leaf(x);
    return buffer[1];
}

int __stdcall start(void) { return aligned(4) + twice(7); }
