// Store buffering as a C program: each thread stores to its own variable,
// then loads the other's. Can both loads miss both stores?
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

static atomic_int x, y;
static int r0, r1;   // what each thread saw, for main to check

static void *t0(void *arg)
{
    atomic_store_explicit(&x, 1, memory_order_relaxed);
    r0 = atomic_load_explicit(&y, memory_order_relaxed);
    return NULL;
}

static void *t1(void *arg)
{
    atomic_store_explicit(&y, 1, memory_order_relaxed);
    r1 = atomic_load_explicit(&x, memory_order_relaxed);
    return NULL;
}

int main(void)
{
    pthread_t a, b;
    if (pthread_create(&a, NULL, t0, NULL) != 0)
        abort();
    if (pthread_create(&b, NULL, t1, NULL) != 0)
        abort();
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    assert(r0 == 1 || r1 == 1);
    return 0;
}
