// Two threads each add 1 to a shared counter twice, in a loop, by an atomic
// fetch_add. Can an increment be lost?
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>

atomic_int added = 0;

void *worker(void *arg)
{
    for (int i = 0; i < 2; i++) {
        atomic_fetch_add(&added, 1);
    }
    return NULL;
}

int main(void)
{
    pthread_t a, b;
    pthread_create(&a, NULL, worker, NULL);
    pthread_create(&b, NULL, worker, NULL);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    assert(added == 4);
    return 0;
}
