export function OnboardingPage() {
  return <h1>Welcome to Quillory</h1>;
}
