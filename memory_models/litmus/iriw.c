// Independent reads of independent writes as a C program: two writers, two
// readers reading the two variables in opposite orders with acquire loads.
// Can the readers disagree on which write came first?
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>

atomic_int x, y;
int a, b, c, d;

void *wx(void *arg)
{
    atomic_store_explicit(&x, 1, memory_order_release);
    return NULL;
}

void *wy(void *arg)
{
    atomic_store_explicit(&y, 1, memory_order_release);
    return NULL;
}

void *rxy(void *arg)
{
    a = atomic_load_explicit(&x, memory_order_acquire);
    b = atomic_load_explicit(&y, memory_order_acquire);
    return NULL;
}

void *ryx(void *arg)
{
    c = atomic_load_explicit(&y, memory_order_acquire);
    d = atomic_load_explicit(&x, memory_order_acquire);
    return NULL;
}

int main(void)
{
    pthread_t t0, t1, t2, t3;
    pthread_create(&t0, NULL, wx, NULL);
    pthread_create(&t1, NULL, wy, NULL);
    pthread_create(&t2, NULL, rxy, NULL);
    pthread_create(&t3, NULL, ryx, NULL);
    pthread_join(t0, NULL);
    pthread_join(t1, NULL);
    pthread_join(t2, NULL);
    pthread_join(t3, NULL);
    assert(!(a == 1 && b == 0 && c == 1 && d == 0));
    return 0;
}
