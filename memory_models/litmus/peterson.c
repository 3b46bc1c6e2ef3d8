// Peterson's lock as a C program, the kit's lock with release stores and
// acquire loads (shared_counter/turn_lock.h), each thread taking it once.
// Each thread keeps in f0 or f1 the last value it read of the other's flag,
// the read that let it in. The flags start at 2, which, like 0, means not
// wanting the lock (the lock tests flag == 1 only): so 0 says the other had
// already left. The assertion, that one thread saw the other leave, fails
// when both were inside at once.
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>

atomic_int flag[2] = {2, 2};
atomic_int turn = 0;
int f0, f1;

void *p0(void *arg)
{
    int f = 0;
    atomic_store_explicit(&flag[0], 1, memory_order_release);
    atomic_store_explicit(&turn, 1, memory_order_release);
    while ((f = atomic_load_explicit(&flag[1], memory_order_acquire)) == 1 &&
           atomic_load_explicit(&turn, memory_order_acquire) == 1) {
    }
    f0 = f;
    atomic_store_explicit(&flag[0], 0, memory_order_release);
    return NULL;
}

void *p1(void *arg)
{
    int f = 0;
    atomic_store_explicit(&flag[1], 1, memory_order_release);
    atomic_store_explicit(&turn, 0, memory_order_release);
    while ((f = atomic_load_explicit(&flag[0], memory_order_acquire)) == 1 &&
           atomic_load_explicit(&turn, memory_order_acquire) == 0) {
    }
    f1 = f;
    atomic_store_explicit(&flag[1], 0, memory_order_release);
    return NULL;
}

int main(void)
{
    pthread_t a, b;
    pthread_create(&a, NULL, p0, NULL);
    pthread_create(&b, NULL, p1, NULL);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    assert(f0 == 0 || f1 == 0);
    return 0;
}
