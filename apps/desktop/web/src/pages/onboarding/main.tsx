import "@/styles/app.css";
import { mountPage } from "@/lib/mount-page";
import { OnboardingPage } from "./OnboardingPage";

mountPage(<OnboardingPage />);
