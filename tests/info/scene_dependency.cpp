// Returns the 1 that the dependent scene's C_GetFunctionList checks for.
extern "C" int kc_scene_dependency() { return 1; }
