// The empty program each library is linked into on its own (CMakeLists.txt).
int main()
{
    return 0;
}
